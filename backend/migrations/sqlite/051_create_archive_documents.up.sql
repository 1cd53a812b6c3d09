-- create_archive_documents
CREATE TABLE IF NOT EXISTS `archive_documents` (`id` integer PRIMARY KEY AUTOINCREMENT,`archive_id` integer NOT NULL DEFAULT 0,`source_document_id` integer NOT NULL DEFAULT 0,`category` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`file_url` text NOT NULL DEFAULT '',`file_type` text NOT NULL DEFAULT '',`cert_type` text NOT NULL DEFAULT '',`size` text NOT NULL DEFAULT '',`creator` text NOT NULL DEFAULT '',`document_created_at` datetime,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_archive_documents_archive_id` ON `archive_documents` (`archive_id`);
CREATE INDEX IF NOT EXISTS `idx_archive_documents_source_document_id` ON `archive_documents` (`source_document_id`);
