-- create_intangible_assets: the intangible-asset register of the organisations
CREATE TABLE IF NOT EXISTS `intangible_assets` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`order_number` text NOT NULL DEFAULT '',`description` text NOT NULL DEFAULT '',`asset_name` text NOT NULL DEFAULT '',`asset_code` text NOT NULL DEFAULT '',`amount` decimal(18,2) NOT NULL DEFAULT 0,`capitalization_date` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_intangible_assets_org_date` ON `intangible_assets` (`org_id`,`capitalization_date`);
CREATE INDEX IF NOT EXISTS `idx_intangible_assets_org_asset_code` ON `intangible_assets` (`org_id`,`asset_code`);
