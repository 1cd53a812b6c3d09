-- create_work_log_tasks: the task rows of the work logs
DROP TABLE IF EXISTS `work_log_tasks`;
