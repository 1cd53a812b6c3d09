-- add_code_lock_owners
DELETE FROM "code_locks" WHERE "name" LIKE 'run:%';
DROP INDEX IF EXISTS "idx_code_locks_owner";
ALTER TABLE "code_locks" DROP COLUMN IF EXISTS "lapses_at";
ALTER TABLE "code_locks" DROP COLUMN IF EXISTS "owner";
