-- create_material_bom_nodes: the bill-of-materials trees of the estimate items
DROP TABLE IF EXISTS `material_bom_nodes`;
