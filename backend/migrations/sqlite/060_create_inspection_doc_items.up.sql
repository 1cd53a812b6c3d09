-- create_inspection_doc_items: the test rows of the inspection documents
CREATE TABLE IF NOT EXISTS `inspection_doc_items` (`id` integer PRIMARY KEY AUTOINCREMENT,`doc_id` integer NOT NULL DEFAULT 0,`seq` integer NOT NULL DEFAULT 0,`test_item` text NOT NULL DEFAULT '',`test_standard` text NOT NULL DEFAULT '',`conclusion` text NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS `idx_inspection_doc_items_doc_id` ON `inspection_doc_items` (`doc_id`);
