-- create_approval_instances
CREATE TABLE IF NOT EXISTS `approval_instances` (`id` integer PRIMARY KEY AUTOINCREMENT,`flow_id` integer,`target_type` text NOT NULL DEFAULT '',`target_id` integer NOT NULL DEFAULT 0,`status` text NOT NULL DEFAULT 'pending',`current_seq` integer NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_approval_instances_target_type` ON `approval_instances` (`target_type`);
CREATE INDEX IF NOT EXISTS `idx_approval_instances_target_id` ON `approval_instances` (`target_id`);
