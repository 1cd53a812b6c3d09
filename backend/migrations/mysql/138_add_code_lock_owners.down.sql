-- add_code_lock_owners
DELETE FROM `code_locks` WHERE `name` LIKE 'run:%';
ALTER TABLE `code_locks` DROP INDEX `idx_code_locks_owner`, DROP COLUMN `lapses_at`, DROP COLUMN `owner`;
