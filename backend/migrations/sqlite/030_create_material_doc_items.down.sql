-- create_material_doc_items: the item lines of the material documents
DROP TABLE IF EXISTS `material_doc_items`;
