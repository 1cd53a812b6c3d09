-- add_attendance_month_order_index
CREATE INDEX IF NOT EXISTS `idx_hr_monthly_records_org_type_month` ON `hr_monthly_records` (`org_id`,`record_type`,`month`);
DROP INDEX IF EXISTS `idx_hr_monthly_records_org_type_month_date`;
