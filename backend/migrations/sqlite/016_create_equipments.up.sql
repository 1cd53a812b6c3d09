-- create_equipments: the R&D equipment register of the organisations
CREATE TABLE IF NOT EXISTS `equipments` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`creator_user_id` integer,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`model` text NOT NULL DEFAULT '',`asset_no` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_equipments_org_code` ON `equipments` (`org_id`,`code`);
CREATE INDEX IF NOT EXISTS `idx_equipments_creator_user_id` ON `equipments` (`creator_user_id`);
