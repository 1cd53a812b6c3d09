-- create_user_sign_tokens
CREATE TABLE IF NOT EXISTS `user_sign_tokens` (`id` integer PRIMARY KEY AUTOINCREMENT,`target_type` text NOT NULL DEFAULT 'user',`target_id` integer NOT NULL DEFAULT 0,`signer_name` text NOT NULL DEFAULT '',`signature` text NOT NULL DEFAULT '',`token` text NOT NULL,`expires_at` datetime,`used_at` datetime,`revoked_at` datetime,`created_by` integer NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP,`user_id` integer NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS `idx_user_sign_tokens_target` ON `user_sign_tokens` (`target_type`,`target_id`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_user_sign_tokens_token` ON `user_sign_tokens` (`token`);
CREATE INDEX IF NOT EXISTS `idx_user_sign_tokens_user_id` ON `user_sign_tokens` (`user_id`);
