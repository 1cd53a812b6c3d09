-- add_code_lock_owners
DROP INDEX IF EXISTS `idx_code_locks_owner`;
ALTER TABLE `code_locks` DROP COLUMN `lapses_at`;
ALTER TABLE `code_locks` DROP COLUMN `owner`;
