-- add_list_order_indexes
CREATE INDEX `idx_materials_org_id` ON `materials` (`org_id`);
CREATE INDEX `idx_members_org_id` ON `members` (`org_id`);
CREATE INDEX `idx_projects_org_id` ON `projects` (`org_id`);
DROP INDEX `idx_materials_org_created` ON `materials`;
DROP INDEX `idx_members_org_created` ON `members`;
DROP INDEX `idx_projects_org_created` ON `projects`;
DROP INDEX `idx_code_rules_org_created` ON `code_rules`;
DROP INDEX `idx_equipments_org_created` ON `equipments`;
DROP INDEX `idx_processes_org_created` ON `processes`;
