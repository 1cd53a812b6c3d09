-- create_ai_analyses: the AI analyses of the organisations, canned ones and reviews by the outside review service
DROP TABLE IF EXISTS `ai_analyses`;
