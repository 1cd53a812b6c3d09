-- add_work_date_indexes: work logs and attendance rows are looked up by their day
CREATE INDEX IF NOT EXISTS `idx_work_logs_work_date` ON `work_logs` (`work_date`);
CREATE INDEX IF NOT EXISTS `idx_hr_monthly_records_work_date` ON `hr_monthly_records` (`work_date`);
