DROP TABLE IF EXISTS `code_rules`;
