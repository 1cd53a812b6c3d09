DELETE FROM "role_module_permissions" WHERE "module" = 'report_equipment_usage_time';
