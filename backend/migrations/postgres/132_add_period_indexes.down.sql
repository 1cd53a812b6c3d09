-- add_period_indexes
DROP INDEX IF EXISTS "idx_work_logs_work_date";
DROP INDEX IF EXISTS "idx_work_logs_project_date";
DROP INDEX IF EXISTS "idx_hr_monthly_records_org_type_date";
DROP INDEX IF EXISTS "idx_hr_monthly_records_org_type_month";
DROP INDEX IF EXISTS "idx_journal_entries_org_date";
DROP INDEX IF EXISTS "idx_journal_entries_project_date";
