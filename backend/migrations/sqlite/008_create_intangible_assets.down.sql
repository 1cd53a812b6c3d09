-- create_intangible_assets
DROP TABLE IF EXISTS `intangible_assets`;
