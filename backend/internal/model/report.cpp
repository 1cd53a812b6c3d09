// The descriptors of the stored-report records.
#include "internal/model/report.hpp"

namespace tamrel::model {

using orm::kMysql;
using orm::kPostgres;
using orm::kSqlite;

// Maps the three levels of a stored report to tables: a header, its rows by report_id, and each
// row's sources by report_row_id. Each Schema() builds its descriptor on the first call and
// returns that same object afterwards. The header's indexes vary by database under one shared
// name. SQLite and PostgreSQL keep the monthly form unique with a partial index. MySQL has none,
// so a generated column is NULL for other types, and NULLs never clash in a unique index: two
// 'monthly_equipment_fee' headers of organisation 7 for period '2024-05' collide, two of another
// type do not.
const orm::Table<AggregateReport>& AggregateReport::Schema() {
  // clang-format off
  static const auto t =
      orm::Table<AggregateReport>("aggregate_reports")
          .Id(&AggregateReport::id)
          .Col("org_id", &AggregateReport::org_id)
          .Col("report_type", &AggregateReport::report_type).Size(64)
          .Col("report_no", &AggregateReport::report_no).Index()
          .Col("project_id", &AggregateReport::project_id)
          .Col("project_code", &AggregateReport::project_code)
          .Col("project_name", &AggregateReport::project_name)
          .Col("period_value", &AggregateReport::period_value)
          .Col("expense_type", &AggregateReport::expense_type)
          .Col("generated_by", &AggregateReport::generated_by)
          .Col("created_by", &AggregateReport::created_by)
          .Col("report_json", &AggregateReport::report_json).Text().Hidden()
          .Timestamps(&AggregateReport::created_at, &AggregateReport::updated_at)
          // The SQLite tables were indexed before the servers' baselines, with another
          // column order.
          .Index("idx_aggregate_reports_org_type_created", {"org_id", "report_type", "created_at"}, kSqlite)
          .Index("idx_aggregate_reports_org_type_created", {"org_id", "report_type"}, kMysql)
          .Index("idx_aggregate_reports_org_type_created", {"org_id", "report_type"}, kPostgres)
          .Index("idx_aggregate_reports_lookup", {"report_type", "period_value", "project_id", "expense_type"}, kSqlite)
          .Index("idx_aggregate_reports_lookup", {"report_type", "project_id", "period_value", "expense_type"}, kMysql)
          .Index("idx_aggregate_reports_lookup", {"report_type", "project_id", "period_value", "expense_type"}, kPostgres)
          .Unique("idx_aggregate_reports_org_report_no", {"org_id", "report_no"})
          // One monthly equipment fee form per organisation and month; every other type
          // may be stored many times for one period.
          .PartialUnique("idx_aggregate_reports_monthly_equipment_fee_month", {"org_id", "period_value"},
                         "`report_type` = 'monthly_equipment_fee'", kSqlite)
          .PartialUnique("idx_aggregate_reports_monthly_equipment_fee_month", {"org_id", "period_value"},
                         "\"report_type\" = 'monthly_equipment_fee'", kPostgres)
          .Generated("monthly_equipment_fee_month",
                     "varchar(255) GENERATED ALWAYS AS (CASE WHEN `report_type` = 'monthly_equipment_fee' "
                     "THEN `period_value` ELSE NULL END) VIRTUAL",
                     kMysql)
          .Unique("idx_aggregate_reports_monthly_equipment_fee_month", {"org_id", "monthly_equipment_fee_month"}, kMysql);
  // clang-format on
  return t;
}

// The rows hang on the header by the plain, indexed report_id; no foreign key or cascade is
// declared, so whoever deletes a header has to delete its rows as well. Neither seq nor row_key is
// unique within a report here, so code that relies on one row per number or key must see to that
// when it writes.
const orm::Table<AggregateReportRow>& AggregateReportRow::Schema() {
  // clang-format off
  static const auto t = orm::Table<AggregateReportRow>("aggregate_report_rows")
                            .Id(&AggregateReportRow::id)
                            .Col("report_id", &AggregateReportRow::report_id).Index()
                            .Col("seq", &AggregateReportRow::seq)
                            .Col("row_key", &AggregateReportRow::row_key).Size(128)
                            .Col("row_json", &AggregateReportRow::row_json).Text().Hidden()
                            .Timestamps(&AggregateReportRow::created_at, &AggregateReportRow::updated_at);
  // clang-format on
  return t;
}

// The indexes serve both directions: report_row_id finds the sources of a row, source_type and
// source_id find the rows that used a given record. Ids of different source types can coincide, so
// a search by source_id needs the type too. source_id may be absent. Unlike report_json and
// row_json, meta_json is not hidden, so what is put there can appear in the record's JSON.
const orm::Table<AggregateReportRowSource>& AggregateReportRowSource::Schema() {
  // clang-format off
  static const auto t = orm::Table<AggregateReportRowSource>("aggregate_report_row_sources")
                            .Id(&AggregateReportRowSource::id)
                            .Col("report_row_id", &AggregateReportRowSource::report_row_id).Index()
                            .Col("source_type", &AggregateReportRowSource::source_type).Size(64).Index()
                            .Col("source_id", &AggregateReportRowSource::source_id).Index()
                            .Col("source_sub_id", &AggregateReportRowSource::source_sub_id).Size(128)
                            .Col("source_code", &AggregateReportRowSource::source_code)
                            .Col("meta_json", &AggregateReportRowSource::meta_json).Text()
                            .Timestamps(&AggregateReportRowSource::created_at,
                                        &AggregateReportRowSource::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model
