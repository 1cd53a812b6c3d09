-- create_account_subjects
CREATE TABLE IF NOT EXISTS `account_subjects` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`creator_user_id` integer,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`parent_id` integer,`level` integer NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_account_subjects_org_id` ON `account_subjects` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_account_subjects_creator_user_id` ON `account_subjects` (`creator_user_id`);
CREATE INDEX IF NOT EXISTS `idx_account_subjects_code` ON `account_subjects` (`code`);
CREATE INDEX IF NOT EXISTS `idx_account_subjects_parent_id` ON `account_subjects` (`parent_id`);
