-- remove_attendance_rd_compare: removes the retired report type attendance_rd_compare with its rows,
-- its HR allocation records and its module permissions
DELETE FROM `aggregate_report_row_sources` WHERE `report_row_id` IN (SELECT `r`.`id` FROM `aggregate_report_rows` `r` JOIN `aggregate_reports` `a` ON `a`.`id` = `r`.`report_id` WHERE `a`.`report_type` = 'attendance_rd_compare');
DELETE FROM `aggregate_report_rows` WHERE `report_id` IN (SELECT `id` FROM `aggregate_reports` WHERE `report_type` = 'attendance_rd_compare');
DELETE FROM `aggregate_reports` WHERE `report_type` = 'attendance_rd_compare';
DELETE FROM `hr_monthly_records` WHERE `record_type` = 'rd_attendance_allocation';
DELETE FROM `role_module_permissions` WHERE `module` = 'report_attendance_rd_compare';
