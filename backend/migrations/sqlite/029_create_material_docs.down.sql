-- create_material_docs: the material documents of the projects (receipts, issues, inbound and outbound documents, estimates)
DROP TABLE IF EXISTS `material_docs`;
