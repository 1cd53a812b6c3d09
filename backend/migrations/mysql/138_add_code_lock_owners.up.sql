-- add_code_lock_owners: a reservation of codes names the block that made it, whose own row
-- says until when, on the server's clock in seconds, it counts as running. The
-- reservations made before (without an owner) are given to one owner that lapses five
-- minutes from now: a block of a process that still runs them keeps its codes that long,
-- and those of a process that ended are free again then.
ALTER TABLE `code_locks` ADD COLUMN `owner` varchar(64) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '', ADD COLUMN `lapses_at` bigint NOT NULL DEFAULT 0, ADD INDEX `idx_code_locks_owner` (`owner`);
UPDATE `code_locks` SET `owner` = 'run:before-owners' WHERE `owner` = '' AND (`name` LIKE '%=%' OR `name` LIKE '%@%#%');
INSERT IGNORE INTO `code_locks` (`name`, `owner`, `lapses_at`) SELECT 'run:before-owners', 'run:before-owners', UNIX_TIMESTAMP() + 300 FROM DUAL WHERE EXISTS (SELECT 1 FROM `code_locks` WHERE `owner` = 'run:before-owners');
