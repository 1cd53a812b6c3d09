-- create_materials: the material catalogue of the organisations
DROP TABLE IF EXISTS `materials`;
