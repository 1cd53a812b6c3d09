-- add_period_indexes: work logs, attendance and journal lines are looked up by day and period
-- within one organisation or project
CREATE INDEX IF NOT EXISTS `idx_work_logs_work_date` ON `work_logs` (`work_date`);
CREATE INDEX IF NOT EXISTS `idx_work_logs_project_date` ON `work_logs` (`project_id`,`work_date`);
CREATE INDEX IF NOT EXISTS `idx_hr_monthly_records_org_type_date` ON `hr_monthly_records` (`org_id`,`record_type`,`work_date`);
CREATE INDEX IF NOT EXISTS `idx_hr_monthly_records_org_type_month` ON `hr_monthly_records` (`org_id`,`record_type`,`month`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_org_date` ON `journal_entries` (`org_id`,`entry_date`);
CREATE INDEX IF NOT EXISTS `idx_journal_entries_project_date` ON `journal_entries` (`project_id`,`entry_date`,`account_code`,`debit`,`credit`);
