-- unique_aggregate_report_no: one report number per organisation; of reports sharing a number all but
-- the oldest get "-" and their id appended first
UPDATE `aggregate_reports` SET `report_no` = `report_no` || '-' || `id` WHERE EXISTS (SELECT 1 FROM `aggregate_reports` `b` WHERE `b`.`org_id` = `aggregate_reports`.`org_id` AND `b`.`report_no` = `aggregate_reports`.`report_no` AND `b`.`id` < `aggregate_reports`.`id`);
CREATE UNIQUE INDEX IF NOT EXISTS `idx_aggregate_reports_org_report_no` ON `aggregate_reports` (`org_id`,`report_no`);
