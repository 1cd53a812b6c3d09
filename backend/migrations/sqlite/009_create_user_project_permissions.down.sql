DROP TABLE IF EXISTS `user_project_permissions`;
