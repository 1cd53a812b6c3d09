-- create_project_budget_items: the lines of the budget and final-budget sheets of a project
CREATE TABLE IF NOT EXISTS `project_budget_items` (`id` integer PRIMARY KEY AUTOINCREMENT,`project_id` integer NOT NULL DEFAULT 0,`sheet_type` text NOT NULL DEFAULT '',`parent_id` integer,`seq` integer NOT NULL DEFAULT 0,`subject` text NOT NULL DEFAULT '',`amount` decimal(18,4) NOT NULL DEFAULT 0,`created_at` datetime DEFAULT CURRENT_TIMESTAMP,`updated_at` datetime DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS `idx_project_budget_items_project_sheet` ON `project_budget_items` (`project_id`,`sheet_type`);
CREATE INDEX IF NOT EXISTS `idx_project_budget_items_parent_id` ON `project_budget_items` (`parent_id`);
