-- add_code_lock_owners: a reservation of codes names the block that made it, whose own row
-- says until when, on the server's clock in seconds, it counts as running. The
-- reservations made before (without an owner) are given to one owner that lapses five
-- minutes from now: a block of a process that still runs them keeps its codes that long,
-- and those of a process that ended are free again then.
ALTER TABLE "code_locks" ADD COLUMN IF NOT EXISTS "owner" varchar(64) NOT NULL DEFAULT '';
ALTER TABLE "code_locks" ADD COLUMN IF NOT EXISTS "lapses_at" bigint NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS "idx_code_locks_owner" ON "code_locks" ("owner");
UPDATE "code_locks" SET "owner" = 'run:before-owners' WHERE "owner" = '' AND ("name" LIKE '%=%' OR "name" LIKE '%@%#%');
INSERT INTO "code_locks" ("name", "owner", "lapses_at") SELECT 'run:before-owners', 'run:before-owners', CAST(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP) AS bigint) + 300 WHERE EXISTS (SELECT 1 FROM "code_locks" WHERE "owner" = 'run:before-owners') ON CONFLICT ("name") DO NOTHING;
