DELETE FROM `role_module_permissions` WHERE `module` = 'master_data_processes';
