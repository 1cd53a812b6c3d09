// The descriptor of the HR monthly records.
#include "internal/model/hr_record.hpp"

namespace tamrel::model {

// One table serves both kinds of record, so a query has to filter by record_type as well as
// organisation. The two combined indexes start with those columns. The first then finds a single
// day or a range of days, which works on text because YYYY-MM-DD sorts in date order. The second
// narrows to a month and yields its rows by date. Neither is unique: the database accepts two rows
// for the same member and day, so code that wants one must check before it inserts.
const orm::Table<HRMonthlyRecord>& HRMonthlyRecord::Schema() {
  // clang-format off
  static const auto t = orm::Table<HRMonthlyRecord>("hr_monthly_records")
                            .Id(&HRMonthlyRecord::id)
                            .Col("org_id", &HRMonthlyRecord::org_id).Index()
                            .Col("member_id", &HRMonthlyRecord::member_id).Index()
                            .Col("record_type", &HRMonthlyRecord::record_type).Index()
                            .Col("name", &HRMonthlyRecord::name).Label("姓名")
                            .Col("position", &HRMonthlyRecord::position).Label("岗位")
                            .Col("month", &HRMonthlyRecord::month).Label("月份").Index()
                            .Col("work_date", &HRMonthlyRecord::work_date).Label("日期")
                            .Col("start_time", &HRMonthlyRecord::start_time).Label("开始时间")
                            .Col("end_time", &HRMonthlyRecord::end_time).Label("结束时间")
                            .Col("work_hours", &HRMonthlyRecord::work_hours)
                            .Col("project_name", &HRMonthlyRecord::project_name).Label("项目名称")
                            .Col("content", &HRMonthlyRecord::content).Text()
                            .Col("remark", &HRMonthlyRecord::remark).Label("备注").Size(500)
                            .Col("salary", &HRMonthlyRecord::salary)
                            .Col("social_insurance", &HRMonthlyRecord::social_insurance)
                            .Col("housing_fund", &HRMonthlyRecord::housing_fund)
                            .Timestamps(&HRMonthlyRecord::created_at, &HRMonthlyRecord::updated_at)
                            // Every work-log save reads the day's attendance, the lists and
                            // the reports a month of one kind; one organisation's rows alone
                            // are a whole year.
                            .Index("idx_hr_monthly_records_org_type_date", {"org_id", "record_type", "work_date"})
                            .Index("idx_hr_monthly_records_org_type_month_date", {"org_id", "record_type", "month", "work_date"});
  // clang-format on
  return t;
}

}  // namespace tamrel::model
