-- grant_report_rd_product_trial: each role holding report gets report_rd_product_trial with the same enabled flag.
INSERT INTO `role_module_permissions` (`role_id`, `module`, `enabled`)
SELECT p.`role_id`, 'report_rd_product_trial', p.`enabled` FROM `role_module_permissions` p
WHERE p.`module` = 'report'
  AND NOT EXISTS (SELECT 1 FROM `role_module_permissions` x WHERE x.`role_id` = p.`role_id` AND x.`module` = 'report_rd_product_trial');
