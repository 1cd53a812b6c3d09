-- create_project_members: the lines of the members sheets of the projects
DROP TABLE IF EXISTS `project_members`;
