-- grant_report_equipment_usage_time: each role holding report gets report_equipment_usage_time with the same enabled flag.
INSERT INTO `role_module_permissions` (`role_id`, `module`, `enabled`)
SELECT p.`role_id`, 'report_equipment_usage_time', p.`enabled` FROM `role_module_permissions` p
WHERE p.`module` = 'report'
  AND NOT EXISTS (SELECT 1 FROM `role_module_permissions` x WHERE x.`role_id` = p.`role_id` AND x.`module` = 'report_equipment_usage_time');
