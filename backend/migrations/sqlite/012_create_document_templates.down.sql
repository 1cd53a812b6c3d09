-- create_document_templates: each company's library of .docx templates (built-in rows and uploads)
DROP TABLE IF EXISTS `document_templates`;
