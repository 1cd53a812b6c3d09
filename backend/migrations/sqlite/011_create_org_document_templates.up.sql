-- create_org_document_templates: the templates each company has enabled for online project documents
CREATE TABLE IF NOT EXISTS `org_document_templates` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer NOT NULL DEFAULT 0,`template_key` text NOT NULL DEFAULT '',`created_by` integer,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_org_document_templates_org_key` ON `org_document_templates` (`org_id`,`template_key`);
