-- create_inspection_docs: the inspection documents of the projects' trial products
DROP TABLE IF EXISTS `inspection_docs`;
