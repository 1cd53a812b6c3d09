DROP TABLE IF EXISTS `account_subject_mappings`;
