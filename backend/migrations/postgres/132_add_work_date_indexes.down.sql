-- add_work_date_indexes
DROP INDEX IF EXISTS "idx_work_logs_work_date";
DROP INDEX IF EXISTS "idx_hr_monthly_records_work_date";
