-- create_code_locks: one row per numbering that draws from the codes already stored, locked
-- by the transaction that draws so that concurrent drawers queue (SQLite keeps it unused:
-- its one writing connection already runs them one after the other)
CREATE TABLE IF NOT EXISTS `code_locks` (`name` text NOT NULL,PRIMARY KEY (`name`));
