DROP TABLE IF EXISTS `archive_documents`;
