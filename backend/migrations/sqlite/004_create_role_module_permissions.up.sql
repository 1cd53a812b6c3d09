-- create_role_module_permissions
CREATE TABLE IF NOT EXISTS `role_module_permissions` (`id` integer PRIMARY KEY AUTOINCREMENT,`role_id` integer NOT NULL DEFAULT 0,`module` text NOT NULL DEFAULT '',`enabled` integer NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_role_module` ON `role_module_permissions` (`role_id`,`module`);
