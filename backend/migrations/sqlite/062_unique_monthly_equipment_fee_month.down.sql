-- unique_monthly_equipment_fee_month: one monthly equipment fee form per organisation and month
DROP INDEX IF EXISTS `idx_aggregate_reports_monthly_equipment_fee_month`;
