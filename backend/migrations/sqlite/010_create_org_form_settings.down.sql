DROP TABLE IF EXISTS `org_form_settings`;
