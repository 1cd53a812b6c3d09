-- unique_aggregate_report_no: the extended numbers stay
DROP INDEX `idx_aggregate_reports_org_report_no` ON `aggregate_reports`;
