DROP TABLE IF EXISTS `journal_entries`;
