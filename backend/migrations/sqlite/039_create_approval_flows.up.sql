-- create_approval_flows
CREATE TABLE IF NOT EXISTS `approval_flows` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL DEFAULT '',`name` text NOT NULL DEFAULT '',`doc_type` text NOT NULL DEFAULT '',`nodes_json` text NOT NULL DEFAULT '',`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_approval_flows_code` ON `approval_flows` (`code`);
CREATE INDEX IF NOT EXISTS `idx_approval_flows_created_at` ON `approval_flows` (`created_at`);
