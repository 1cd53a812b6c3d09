-- create_aggregate_reports: the headers of the stored reports
DROP TABLE IF EXISTS `aggregate_reports`;
