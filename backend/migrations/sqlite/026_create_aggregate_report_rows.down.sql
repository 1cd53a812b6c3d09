-- create_aggregate_report_rows: the rows of the stored reports
DROP TABLE IF EXISTS `aggregate_report_rows`;
