-- create_project_batches: the batch numbers of the projects (the columns once added later are part of the table)
CREATE TABLE IF NOT EXISTS `project_batches` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL DEFAULT 0,`project_id` integer NOT NULL DEFAULT 0,`code` text NOT NULL DEFAULT '',`prefix` text NOT NULL DEFAULT '',`year` text NOT NULL DEFAULT '',`seq` integer NOT NULL DEFAULT 0,`created_by` integer,`created_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_project_batches_org_code` ON `project_batches` (`org_id`,`code`);
CREATE INDEX IF NOT EXISTS `idx_project_batches_project_id` ON `project_batches` (`project_id`);
