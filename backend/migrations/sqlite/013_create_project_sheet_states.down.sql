-- create_project_sheet_states: the draft or effective state of each planning sheet of a project
DROP TABLE IF EXISTS `project_sheet_states`;
