-- create_hr_monthly_records: the attendance and salary rows of the organisations
DROP TABLE IF EXISTS `hr_monthly_records`;
