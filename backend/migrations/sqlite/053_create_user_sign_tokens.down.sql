DROP TABLE IF EXISTS `user_sign_tokens`;
