-- create_code_locks: one row per numbering that draws from the codes already stored, locked
-- by the transaction that draws so that concurrent drawers queue
CREATE TABLE IF NOT EXISTS `code_locks` (`name` varchar(255) COLLATE utf8mb4_nopad_bin NOT NULL,PRIMARY KEY (`name`)) DEFAULT CHARSET=utf8mb4;
