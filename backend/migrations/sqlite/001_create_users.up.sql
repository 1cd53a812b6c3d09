-- create_users
CREATE TABLE IF NOT EXISTS `users` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL DEFAULT '',`account` text NOT NULL DEFAULT '',`password_hash` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`status` text NOT NULL DEFAULT 'enabled',`token_version` integer NOT NULL DEFAULT 0,`must_change_password` integer NOT NULL DEFAULT 0,`signature` text NOT NULL DEFAULT '',`signature_signed_at` datetime,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_users_code` ON `users` (`code`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_users_account` ON `users` (`account`);
CREATE INDEX IF NOT EXISTS `idx_users_created_at` ON `users` (`created_at`);
