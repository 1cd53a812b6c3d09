-- create_org_form_settings
CREATE TABLE IF NOT EXISTS `org_form_settings` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL DEFAULT 0,`form_code` text NOT NULL DEFAULT '',`enabled` integer NOT NULL DEFAULT 1,`template_key` text NOT NULL DEFAULT '',`updated_by` integer,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_org_form_settings_org_form` ON `org_form_settings` (`org_id`,`form_code`);
