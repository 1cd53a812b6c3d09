-- create_inspection_docs: the inspection documents of the projects' trial products
CREATE TABLE IF NOT EXISTS `inspection_docs` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL,`project_id` integer NOT NULL DEFAULT 0,`code` text NOT NULL DEFAULT '',`doc_date` text NOT NULL DEFAULT '',`status` text NOT NULL DEFAULT 'draft',`template_key` text NOT NULL DEFAULT '',`product_material_id` integer,`product_code` text NOT NULL DEFAULT '',`product_model` text NOT NULL DEFAULT '',`sample_qty` integer NOT NULL DEFAULT 0,`batch_no` text NOT NULL DEFAULT '',`materials` text NOT NULL DEFAULT '',`exec_standards` text NOT NULL DEFAULT '',`exec_standards_extra` text NOT NULL DEFAULT '',`snapshot_url` text NOT NULL DEFAULT '',`creator_user_id` integer,`creator` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_inspection_docs_org_id` ON `inspection_docs` (`org_id`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_inspection_docs_org_code` ON `inspection_docs` (`org_id`,`code`);
CREATE INDEX IF NOT EXISTS `idx_inspection_docs_project_id` ON `inspection_docs` (`project_id`);
CREATE INDEX IF NOT EXISTS `idx_inspection_docs_status` ON `inspection_docs` (`status`);
CREATE INDEX IF NOT EXISTS `idx_inspection_docs_product_material_id` ON `inspection_docs` (`product_material_id`);
CREATE INDEX IF NOT EXISTS `idx_inspection_docs_creator_user_id` ON `inspection_docs` (`creator_user_id`);
