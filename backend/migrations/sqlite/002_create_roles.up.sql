-- create_roles
CREATE TABLE IF NOT EXISTS `roles` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_roles_code` ON `roles` (`code`);
CREATE INDEX IF NOT EXISTS `idx_roles_created_at` ON `roles` (`created_at`);
