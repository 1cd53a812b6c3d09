-- create_project_batches
DROP TABLE IF EXISTS `project_batches`;
