DROP TABLE IF EXISTS `account_subjects`;
