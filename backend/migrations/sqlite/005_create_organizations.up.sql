-- create_organizations
CREATE TABLE IF NOT EXISTS `organizations` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`credit_code` text NOT NULL DEFAULT '',`province` text NOT NULL DEFAULT '',`city` text NOT NULL DEFAULT '',`district` text NOT NULL DEFAULT '',`address` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_organizations_code` ON `organizations` (`code`);
CREATE INDEX IF NOT EXISTS `idx_organizations_created_at` ON `organizations` (`created_at`);
CREATE TABLE IF NOT EXISTS `organization_users` (`org_id` integer NOT NULL DEFAULT 0,`user_id` integer NOT NULL DEFAULT 0,PRIMARY KEY (`org_id`,`user_id`));
CREATE INDEX IF NOT EXISTS `idx_organization_users_user_id` ON `organization_users` (`user_id`);
