-- create_material_doc_items: the item lines of the material documents
CREATE TABLE IF NOT EXISTS `material_doc_items` (`id` integer PRIMARY KEY AUTOINCREMENT,`doc_id` integer NOT NULL DEFAULT 0,`seq` integer NOT NULL DEFAULT 0,`material_id` integer,`material_code` text NOT NULL DEFAULT '',`material_name` text NOT NULL DEFAULT '',`spec` text NOT NULL DEFAULT '',`unit` text NOT NULL DEFAULT '',`qty` decimal(18,4) NOT NULL DEFAULT 0,`price` decimal(18,4) NOT NULL DEFAULT 0,`amount` decimal(18,4) NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS `idx_material_doc_items_doc_id` ON `material_doc_items` (`doc_id`);
CREATE INDEX IF NOT EXISTS `idx_material_doc_items_material_id` ON `material_doc_items` (`material_id`);
