DROP TABLE IF EXISTS `approval_records`;
