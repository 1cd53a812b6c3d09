-- grant_master_data_subject_mappings: each role holding master_data gets master_data_subject_mappings, disabled; the role 超级管理员 is then enabled for it.
INSERT INTO `role_module_permissions` (`role_id`, `module`, `enabled`)
SELECT p.`role_id`, 'master_data_subject_mappings', false FROM `role_module_permissions` p
WHERE p.`module` = 'master_data'
  AND NOT EXISTS (SELECT 1 FROM `role_module_permissions` x WHERE x.`role_id` = p.`role_id` AND x.`module` = 'master_data_subject_mappings');
UPDATE `role_module_permissions` SET `enabled` = true
WHERE `module` = 'master_data_subject_mappings' AND `role_id` IN (SELECT `id` FROM `roles` WHERE `name` = '超级管理员');
