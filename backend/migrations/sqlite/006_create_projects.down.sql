-- create_projects: the R&D projects of the organisations
DROP TABLE IF EXISTS `projects`;
