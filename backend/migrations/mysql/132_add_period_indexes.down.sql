-- add_period_indexes
DROP INDEX `idx_work_logs_work_date` ON `work_logs`;
DROP INDEX `idx_work_logs_project_date` ON `work_logs`;
DROP INDEX `idx_hr_monthly_records_org_type_date` ON `hr_monthly_records`;
DROP INDEX `idx_hr_monthly_records_org_type_month` ON `hr_monthly_records`;
DROP INDEX `idx_journal_entries_org_date` ON `journal_entries`;
DROP INDEX `idx_journal_entries_project_date` ON `journal_entries`;
