-- create_processes: the process register of the organisations
DROP TABLE IF EXISTS `processes`;
