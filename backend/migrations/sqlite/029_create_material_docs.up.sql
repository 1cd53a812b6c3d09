-- create_material_docs: the material documents of the projects (receipts, issues, inbound and outbound documents, estimates)
CREATE TABLE IF NOT EXISTS `material_docs` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL,`project_id` integer NOT NULL DEFAULT 0,`creator_user_id` integer,`doc_type` text NOT NULL DEFAULT '',`code` text NOT NULL DEFAULT '',`voucher_no` text NOT NULL DEFAULT '',`parent_id` integer,`doc_date` text NOT NULL DEFAULT '',`status` text NOT NULL DEFAULT 'draft',`template_key` text NOT NULL DEFAULT '',`destination` text NOT NULL DEFAULT '',`snapshot_url` text NOT NULL DEFAULT '',`creator` text NOT NULL DEFAULT '',`total_qty` decimal(18,4) NOT NULL DEFAULT 0,`total_amount` decimal(18,4) NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_material_docs_org_id` ON `material_docs` (`org_id`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_material_docs_org_code` ON `material_docs` (`org_id`,`code`);
CREATE INDEX IF NOT EXISTS `idx_material_docs_project_id` ON `material_docs` (`project_id`);
CREATE INDEX IF NOT EXISTS `idx_material_docs_creator_user_id` ON `material_docs` (`creator_user_id`);
CREATE INDEX IF NOT EXISTS `idx_material_docs_doc_type` ON `material_docs` (`doc_type`);
CREATE INDEX IF NOT EXISTS `idx_material_docs_voucher_no` ON `material_docs` (`voucher_no`);
CREATE INDEX IF NOT EXISTS `idx_material_docs_parent_id` ON `material_docs` (`parent_id`);
CREATE INDEX IF NOT EXISTS `idx_material_docs_status` ON `material_docs` (`status`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_material_docs_project_estimate` ON `material_docs` (`project_id`) WHERE `doc_type` = 'estimate';
