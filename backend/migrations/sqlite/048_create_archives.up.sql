-- create_archives
CREATE TABLE IF NOT EXISTS `archives` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`category` text NOT NULL DEFAULT '',`code` text NOT NULL DEFAULT '',`archive_code` text NOT NULL DEFAULT '',`project_id` integer NOT NULL DEFAULT 0,`member_id` integer NOT NULL DEFAULT 0,`report_id` integer NOT NULL DEFAULT 0,`report_count` integer NOT NULL DEFAULT 0,`report_names` text NOT NULL DEFAULT '',`project_code` text NOT NULL DEFAULT '',`project_name` text NOT NULL DEFAULT '',`total_budget` decimal(18,4) NOT NULL DEFAULT 0,`year` text NOT NULL DEFAULT '',`start_time` text NOT NULL DEFAULT '',`end_time` text NOT NULL DEFAULT '',`owner` text NOT NULL DEFAULT '',`pages` integer NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_archives_org_id` ON `archives` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_archives_category` ON `archives` (`category`);
CREATE INDEX IF NOT EXISTS `idx_archives_project_id` ON `archives` (`project_id`);
CREATE INDEX IF NOT EXISTS `idx_archives_member_id` ON `archives` (`member_id`);
CREATE INDEX IF NOT EXISTS `idx_archives_report_id` ON `archives` (`report_id`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_archives_org_code` ON `archives` (`org_id`,`code`);
