DROP TABLE IF EXISTS `approval_instances`;
