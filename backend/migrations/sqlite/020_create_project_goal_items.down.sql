-- create_project_goal_items: the lines of the goals and final goals sheets of the projects
DROP TABLE IF EXISTS `project_goal_items`;
