-- create_account_subject_mappings
CREATE TABLE IF NOT EXISTS `account_subject_mappings` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL DEFAULT 0,`standard_subject_id` integer NOT NULL DEFAULT 0,`mapped_subjects_json` text NOT NULL DEFAULT '[]',`creator_user_id` integer,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_account_subject_mappings_org_subject` ON `account_subject_mappings` (`org_id`,`standard_subject_id`);
CREATE INDEX IF NOT EXISTS `idx_account_subject_mappings_creator_user_id` ON `account_subject_mappings` (`creator_user_id`);
