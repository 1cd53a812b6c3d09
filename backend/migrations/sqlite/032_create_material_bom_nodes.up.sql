-- create_material_bom_nodes: the bill-of-materials trees of the estimate items
CREATE TABLE IF NOT EXISTS `material_bom_nodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`doc_item_id` integer NOT NULL DEFAULT 0,`parent_id` integer,`seq` integer NOT NULL DEFAULT 0,`material_id` integer,`material_code` text NOT NULL DEFAULT '',`material_name` text NOT NULL DEFAULT '',`spec` text NOT NULL DEFAULT '',`unit` text NOT NULL DEFAULT '',`qty` decimal(18,4) NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_material_bom_nodes_org_id` ON `material_bom_nodes` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_material_bom_nodes_doc_item_id` ON `material_bom_nodes` (`doc_item_id`);
CREATE INDEX IF NOT EXISTS `idx_material_bom_nodes_parent_id` ON `material_bom_nodes` (`parent_id`);
CREATE INDEX IF NOT EXISTS `idx_material_bom_nodes_material_id` ON `material_bom_nodes` (`material_id`);
