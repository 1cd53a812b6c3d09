-- create_journal_entries
CREATE TABLE IF NOT EXISTS `journal_entries` (`id` integer PRIMARY KEY AUTOINCREMENT,`org_id` integer,`project_id` integer,`account_subject_id` integer,`material_id` integer,`creator_user_id` integer,`account_code` text NOT NULL DEFAULT '',`entry_date` text NOT NULL DEFAULT '',`voucher_no` text NOT NULL DEFAULT '',`summary` text NOT NULL DEFAULT '',`counter_account` text NOT NULL DEFAULT '',`order_number` text NOT NULL DEFAULT '',`cost_element_name` text NOT NULL DEFAULT '',`material_name` text NOT NULL DEFAULT '',`qty` real NOT NULL DEFAULT 0,`debit` real NOT NULL DEFAULT 0,`credit` real NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_org_id` ON `journal_entries` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_project_id` ON `journal_entries` (`project_id`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_account_subject_id` ON `journal_entries` (`account_subject_id`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_material_id` ON `journal_entries` (`material_id`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_creator_user_id` ON `journal_entries` (`creator_user_id`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_account_code` ON `journal_entries` (`account_code`);
