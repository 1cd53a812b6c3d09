-- add_list_order_indexes: the paged lists of an organisation come newest first; an index
-- of organisation, creation time and id hands out a page without sorting every row of
-- the organisation. It supersedes the organisation index where there was one.
CREATE INDEX IF NOT EXISTS "idx_materials_org_created" ON "materials" ("org_id","created_at","id");
CREATE INDEX IF NOT EXISTS "idx_members_org_created" ON "members" ("org_id","created_at","id");
CREATE INDEX IF NOT EXISTS "idx_projects_org_created" ON "projects" ("org_id","created_at","id");
CREATE INDEX IF NOT EXISTS "idx_code_rules_org_created" ON "code_rules" ("org_id","created_at","id");
CREATE INDEX IF NOT EXISTS "idx_equipments_org_created" ON "equipments" ("org_id","created_at","id");
CREATE INDEX IF NOT EXISTS "idx_processes_org_created" ON "processes" ("org_id","created_at","id");
DROP INDEX IF EXISTS "idx_materials_org_id";
DROP INDEX IF EXISTS "idx_members_org_id";
DROP INDEX IF EXISTS "idx_projects_org_id";
