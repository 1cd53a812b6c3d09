DELETE FROM `role_module_permissions` WHERE `module` = 'report_cost_compare';
