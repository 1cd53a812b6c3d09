-- create_approval_records
CREATE TABLE IF NOT EXISTS `approval_records` (`id` integer PRIMARY KEY AUTOINCREMENT,`instance_id` integer NOT NULL DEFAULT 0,`seq` integer NOT NULL DEFAULT 0,`approver` text NOT NULL DEFAULT '',`action` text NOT NULL DEFAULT '',`comment` text NOT NULL DEFAULT '',`acted_at` text NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS `idx_approval_records_instance_id` ON `approval_records` (`instance_id`);
