-- create_project_budget_items: the lines of the budget and final-budget sheets of a project
DROP TABLE IF EXISTS `project_budget_items`;
