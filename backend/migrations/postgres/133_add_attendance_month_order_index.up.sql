-- add_attendance_month_order_index: a month's attendance is listed by day, which the month
-- index alone could not give without reading every row of the year
CREATE INDEX IF NOT EXISTS "idx_hr_monthly_records_org_type_month_date" ON "hr_monthly_records" ("org_id","record_type","month","work_date");
DROP INDEX IF EXISTS "idx_hr_monthly_records_org_type_month";
