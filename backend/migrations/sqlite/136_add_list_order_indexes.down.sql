-- add_list_order_indexes
CREATE INDEX IF NOT EXISTS `idx_materials_org_id` ON `materials` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_members_org_id` ON `members` (`org_id`);
CREATE INDEX IF NOT EXISTS `idx_projects_org_id` ON `projects` (`org_id`);
DROP INDEX IF EXISTS `idx_materials_org_created`;
DROP INDEX IF EXISTS `idx_members_org_created`;
DROP INDEX IF EXISTS `idx_projects_org_created`;
DROP INDEX IF EXISTS `idx_code_rules_org_created`;
DROP INDEX IF EXISTS `idx_equipments_org_created`;
DROP INDEX IF EXISTS `idx_processes_org_created`;
