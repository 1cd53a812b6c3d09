-- create_project_stage_targets: the lines of the stage targets sheets of the projects
DROP TABLE IF EXISTS `project_stage_targets`;
