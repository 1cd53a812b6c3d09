DELETE FROM `role_module_permissions` WHERE `module` = 'report_rd_monthly_worktime_summary';
