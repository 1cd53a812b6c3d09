-- add_aggregate_report_created_by: created_by is part of the table as created; reports without it get
-- the one user of their organisation whose display name is their generated_by
UPDATE "aggregate_reports" SET "created_by" = (SELECT MIN("u"."id") FROM "users" "u" JOIN "organization_users" "ou" ON "ou"."user_id" = "u"."id" WHERE "ou"."org_id" = "aggregate_reports"."org_id" AND (CASE WHEN TRIM("u"."name") <> '' THEN TRIM("u"."name") ELSE TRIM("u"."account") END) = TRIM("aggregate_reports"."generated_by") HAVING COUNT(*) = 1) WHERE "created_by" IS NULL;
