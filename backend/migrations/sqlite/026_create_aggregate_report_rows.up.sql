-- create_aggregate_report_rows: the rows of the stored reports
CREATE TABLE IF NOT EXISTS `aggregate_report_rows` (`id` integer PRIMARY KEY AUTOINCREMENT,`report_id` integer NOT NULL DEFAULT 0,`seq` integer NOT NULL DEFAULT 0,`row_key` text NOT NULL DEFAULT '',`row_json` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_aggregate_report_rows_report_id` ON `aggregate_report_rows` (`report_id`);
