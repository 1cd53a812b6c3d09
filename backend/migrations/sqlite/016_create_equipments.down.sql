-- create_equipments: the R&D equipment register of the organisations
DROP TABLE IF EXISTS `equipments`;
