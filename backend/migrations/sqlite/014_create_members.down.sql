-- create_members: the R&D personnel of the organisations
DROP TABLE IF EXISTS `members`;
