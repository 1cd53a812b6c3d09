-- create_project_sheet_states: the draft or effective state of each planning sheet of a project
CREATE TABLE IF NOT EXISTS `project_sheet_states` (`id` integer PRIMARY KEY AUTOINCREMENT,`project_id` integer NOT NULL DEFAULT 0,`sheet_type` text NOT NULL DEFAULT '',`status` text NOT NULL DEFAULT 'draft',`template_key` text NOT NULL DEFAULT '',`snapshot_url` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_project_sheet_type` ON `project_sheet_states` (`project_id`,`sheet_type`);
CREATE INDEX IF NOT EXISTS `idx_project_sheet_states_status` ON `project_sheet_states` (`status`);
