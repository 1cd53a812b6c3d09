DROP TABLE IF EXISTS `approval_flows`;
