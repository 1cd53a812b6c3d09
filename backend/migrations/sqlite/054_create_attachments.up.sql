-- create_attachments
CREATE TABLE IF NOT EXISTS `attachments` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL,`owner_type` text NOT NULL DEFAULT '',`owner_id` integer NOT NULL DEFAULT 0,`name` text NOT NULL DEFAULT '',`file_url` text NOT NULL DEFAULT '',`size_bytes` integer NOT NULL DEFAULT 0,`creator_user_id` integer,`creator` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_attachments_creator_user_id` ON `attachments` (`creator_user_id`);
CREATE INDEX IF NOT EXISTS `idx_attachments_owner` ON `attachments` (`owner_type`,`owner_id`,`org_id`);
