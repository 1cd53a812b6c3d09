-- create_work_logs: the daily R&D work logs of the projects
DROP TABLE IF EXISTS `work_logs`;
