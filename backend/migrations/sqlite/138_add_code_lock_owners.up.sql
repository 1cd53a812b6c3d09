-- add_code_lock_owners: a reservation of codes names the block that made it, whose own row
-- says until when it counts as running (SQLite reserves nothing: the columns stay unused)
ALTER TABLE `code_locks` ADD COLUMN `owner` text NOT NULL DEFAULT '';
ALTER TABLE `code_locks` ADD COLUMN `lapses_at` integer NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS `idx_code_locks_owner` ON `code_locks` (`owner`);
