-- create_processes: the process register of the organisations
CREATE TABLE IF NOT EXISTS `processes` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`creator_user_id` integer,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`equipment_ids` text NOT NULL DEFAULT '',`base_minutes` integer NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_processes_org_code` ON `processes` (`org_id`,`code`);
CREATE INDEX IF NOT EXISTS `idx_processes_creator_user_id` ON `processes` (`creator_user_id`);
