-- add_work_date_indexes
DROP INDEX `idx_work_logs_work_date` ON `work_logs`;
DROP INDEX `idx_hr_monthly_records_work_date` ON `hr_monthly_records`;
