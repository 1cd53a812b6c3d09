-- create_user_project_permissions
CREATE TABLE IF NOT EXISTS `user_project_permissions` (`user_id` integer NOT NULL DEFAULT 0,`project_id` integer NOT NULL DEFAULT 0,`authorized` integer NOT NULL DEFAULT 0,PRIMARY KEY (`user_id`,`project_id`));
