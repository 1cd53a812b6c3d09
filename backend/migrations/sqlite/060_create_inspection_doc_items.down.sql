-- create_inspection_doc_items: the test rows of the inspection documents
DROP TABLE IF EXISTS `inspection_doc_items`;
