-- unique_aggregate_report_no: one report number per organisation; of reports sharing a number all but
-- the oldest get "-" and their id appended first
UPDATE `aggregate_reports` `a` JOIN (SELECT `org_id`, `report_no`, MIN(`id`) AS `keep_id` FROM `aggregate_reports` WHERE `org_id` IS NOT NULL GROUP BY `org_id`, `report_no` HAVING COUNT(*) > 1) `d` ON `d`.`org_id` = `a`.`org_id` AND `d`.`report_no` = `a`.`report_no` AND `a`.`id` <> `d`.`keep_id` SET `a`.`report_no` = CONCAT(`a`.`report_no`, '-', `a`.`id`);
CREATE UNIQUE INDEX `idx_aggregate_reports_org_report_no` ON `aggregate_reports` (`org_id`,`report_no`);
