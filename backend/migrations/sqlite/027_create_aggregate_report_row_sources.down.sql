-- create_aggregate_report_row_sources: the records each stored report row was computed from
DROP TABLE IF EXISTS `aggregate_report_row_sources`;
