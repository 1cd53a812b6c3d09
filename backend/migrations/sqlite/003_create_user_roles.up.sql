-- create_user_roles
CREATE TABLE IF NOT EXISTS `user_roles` (`user_id` integer NOT NULL DEFAULT 0,`role_id` integer NOT NULL DEFAULT 0,PRIMARY KEY (`user_id`,`role_id`));
