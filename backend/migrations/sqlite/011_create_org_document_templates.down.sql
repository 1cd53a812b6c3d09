-- create_org_document_templates: the templates each company has enabled for online project documents
DROP TABLE IF EXISTS `org_document_templates`;
