-- unique_monthly_equipment_fee_month: one monthly equipment fee form per organisation and month
CREATE UNIQUE INDEX IF NOT EXISTS `idx_aggregate_reports_monthly_equipment_fee_month` ON `aggregate_reports` (`org_id`,`period_value`) WHERE `report_type` = 'monthly_equipment_fee';
