DROP TABLE IF EXISTS `role_module_permissions`;
