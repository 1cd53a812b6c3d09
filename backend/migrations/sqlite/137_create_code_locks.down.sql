-- create_code_locks
DROP TABLE IF EXISTS `code_locks`;
