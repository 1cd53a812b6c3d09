-- create_materials: the material catalogue of the organisations
CREATE TABLE IF NOT EXISTS `materials` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`creator_user_id` integer,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`category` text NOT NULL DEFAULT '',`seq` text NOT NULL DEFAULT '',`spec` text NOT NULL DEFAULT '',`unit` text NOT NULL DEFAULT '',`image_url` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_materials_org_id` ON `materials` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_materials_creator_user_id` ON `materials` (`creator_user_id`);
