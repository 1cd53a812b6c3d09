DELETE FROM `role_module_permissions` WHERE `module` = 'report_budget_compare';
