-- create_aggregate_reports: the headers of the stored reports
CREATE TABLE IF NOT EXISTS `aggregate_reports` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`report_type` text NOT NULL DEFAULT '',`report_no` text NOT NULL DEFAULT '',`project_id` integer,`project_code` text NOT NULL DEFAULT '',`project_name` text NOT NULL DEFAULT '',`period_value` text NOT NULL DEFAULT '',`expense_type` text NOT NULL DEFAULT '',`generated_by` text NOT NULL DEFAULT '',`created_by` integer,`report_json` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_aggregate_reports_report_no` ON `aggregate_reports` (`report_no`);
CREATE INDEX IF NOT EXISTS `idx_aggregate_reports_org_type_created` ON `aggregate_reports` (`org_id`,`report_type`,`created_at`);
CREATE INDEX IF NOT EXISTS `idx_aggregate_reports_lookup` ON `aggregate_reports` (`report_type`,`period_value`,`project_id`,`expense_type`);
