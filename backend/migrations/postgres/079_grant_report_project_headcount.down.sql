DELETE FROM "role_module_permissions" WHERE "module" = 'report_project_headcount';
