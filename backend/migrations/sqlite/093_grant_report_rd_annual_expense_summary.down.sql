DELETE FROM `role_module_permissions` WHERE `module` = 'report_rd_annual_expense_summary';
