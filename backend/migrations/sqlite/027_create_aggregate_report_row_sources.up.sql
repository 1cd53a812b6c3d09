-- create_aggregate_report_row_sources: the records each stored report row was computed from
CREATE TABLE IF NOT EXISTS `aggregate_report_row_sources` (`id` integer PRIMARY KEY AUTOINCREMENT,`report_row_id` integer NOT NULL DEFAULT 0,`source_type` text NOT NULL DEFAULT '',`source_id` integer,`source_sub_id` text NOT NULL DEFAULT '',`source_code` text NOT NULL DEFAULT '',`meta_json` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_aggregate_report_row_sources_report_row_id` ON `aggregate_report_row_sources` (`report_row_id`);
CREATE INDEX IF NOT EXISTS `idx_aggregate_report_row_sources_source_type` ON `aggregate_report_row_sources` (`source_type`);
CREATE INDEX IF NOT EXISTS `idx_aggregate_report_row_sources_source_id` ON `aggregate_report_row_sources` (`source_id`);
