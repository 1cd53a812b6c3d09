// Saving, reading and deleting stored reports.
//
// A save writes, inside the caller's transaction: the header (numbered in savepoints, or
// the replaced one rewritten in place), its payload, the rows with their payloads in
// multi-row statements (on MySQL the payloads follow in multi-row updates), then every
// source in multi-row statements. Any error leaves the caller to roll back.
#include "internal/usecase/reporting/store.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <ctime>
#include <set>

#include "internal/constants/type.hpp"
#include "internal/logger/logger.hpp"
#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/json_bind.hpp"
#include "platform/sql/bulk.hpp"

namespace tamrel::reporting {
namespace {

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// `trimmed` for a text the input gives up: the generators' texts come trimmed as a rule,
// so they move instead of being copied, source by source.
std::string takeTrimmed(std::string& s) {
  const std::string_view t = utils::TrimSpace(s);
  if (t.size() == s.size()) return std::move(s);
  return std::string(t);
}

// The first `n` code points of `s`.
std::string cutRunes(std::string s, size_t n) {
  if (s.size() <= n) return s;  // a code point takes at least one byte
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t r;
    i += utils::DecodeRune(s, i, &r);
    ++count;
  }
  if (i < s.size()) s.resize(i);
  return s;
}

std::optional<uint64_t> nonZero(uint64_t v) { return v == 0 ? std::nullopt : std::optional(v); }

bool hasOrg(std::optional<uint64_t> org_id) { return org_id && *org_id != 0; }

// The member of column `name` when it has kind `k`, else null.
void* field(const PayloadRef& p, std::string_view name, std::initializer_list<orm::Kind> kinds) {
  if (!p) return nullptr;
  const orm::Column* c = p.desc->Find(name);
  if (c == nullptr) return nullptr;
  for (orm::Kind k : kinds) {
    if (c->kind == k) return static_cast<char*>(p.ptr) + c->offset;
  }
  return nullptr;
}

void setUint64Field(const PayloadRef& p, std::string_view name, uint64_t v) {
  if (void* f = field(p, name, {orm::Kind::kUint64})) *static_cast<uint64_t*>(f) = v;
  if (void* f = field(p, name, {orm::Kind::kOptUint64}))
    *static_cast<std::optional<uint64_t>*>(f) = v;
}

void setIntFieldIfZero(const PayloadRef& p, std::string_view name, int v) {
  if (void* f = field(p, name, {orm::Kind::kInt})) {
    int& x = *static_cast<int*>(f);
    if (x == 0) x = v;
  }
  if (void* f = field(p, name, {orm::Kind::kInt64})) {
    int64_t& x = *static_cast<int64_t*>(f);
    if (x == 0) x = v;
  }
}

void setStringFieldIfZero(const PayloadRef& p, std::string_view name, std::string_view v) {
  if (void* f = field(p, name, {orm::Kind::kString})) {
    std::string& x = *static_cast<std::string*>(f);
    if (utils::TrimSpace(x).empty()) x = std::string(v);
  }
}

void setTimeField(const PayloadRef& p, std::string_view name, orm::Time v, bool if_zero) {
  if (void* f = field(p, name, {orm::Kind::kTime})) {
    orm::Time& x = *static_cast<orm::Time*>(f);
    if (!if_zero || x == orm::Time{}) x = v;
  }
  if (void* f = field(p, name, {orm::Kind::kOptTime})) {
    auto& x = *static_cast<std::optional<orm::Time>*>(f);
    if (!if_zero || !x || *x == orm::Time{}) x = v;
  }
}

int currentYear(std::chrono::system_clock::time_point now) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

// The ids of `n` report rows about to be inserted, where they can be had before the
// insert. SQLite: the writer is alone inside its transaction, and the table's
// AUTOINCREMENT key follows the largest id it ever gave (kept in sqlite_sequence) or
// holds. PostgreSQL: drawn from the table's sequence, which never hands them to another
// session. MySQL's auto-increment counter cannot be drawn from ahead: none there.
std::vector<uint64_t> rowIDsBeforeInsert(const Ctx& ctx, sql::Tx& tx, size_t n) {
  std::vector<uint64_t> ids;
  const std::string table(AggregateReportRow::Schema().name());
  switch (tx.dialect().kind()) {
    case sql::Dialect::Kind::kSqlite: {
      const std::optional<sql::Row> row = tx.QueryRow(
          ctx,
          "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = ?), 0), "
          "COALESCE((SELECT MAX(id) FROM aggregate_report_rows), 0))",
          {table});
      const uint64_t first = static_cast<uint64_t>(row->Get<int64_t>(0)) + 1;
      ids.reserve(n);
      for (size_t i = 0; i < n; ++i) ids.push_back(first + i);
      break;
    }
    case sql::Dialect::Kind::kPostgres:
      for (int64_t id : sql::ReserveIds(ctx, tx, table, "id", n)) {
        ids.push_back(static_cast<uint64_t>(id));
      }
      break;
    case sql::Dialect::Kind::kMysql: break;
  }
  return ids;
}

// Inserts the rows whose ids only the insert tells (MySQL), each with its payload
// holding its own id. Where the server numbers a multi-row INSERT consecutively, a batch
// goes in with the payloads written for the ids it is expected to get (the table's next
// auto-increment value for the first, those that follow the previous batch's for the
// others); only a batch that got other ids (another session inserted in between) has its
// payloads written again. Elsewhere every row goes in without its payload, the ids are
// read back by position, and the payloads follow. The payloads written again go one row
// at a time by primary key: an UPDATE over a list of ids may scan a small table and then
// lock all of it, holding up every other session's report until this one commits.
void insertRowsLearningIDs(const Ctx& ctx, sql::Tx& tx, uint64_t report_id,
                           std::vector<AggregateReportRow>& rows,
                           std::vector<aggregateReportRowInput>& inputs) {
  auto payload = [&](size_t i) {
    assignCommonRowFields(inputs[i].ItemPtr, rows[i].id, report_id, rows[i].seq);
    return marshalJSON(inputs[i].ItemPtr);
  };
  auto rewrite = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      rows[i].row_json = payload(i);
      orm::From<AggregateReportRow>(ctx, tx)
          .Where("id = ?", rows[i].id)
          .Updates({{"row_json", sql::Value(rows[i].row_json)}}, false);
    }
  };
  if (!sql::ConsecutiveInsertIds(ctx, tx)) {
    orm::CreateBatch(ctx, tx, rows, kStoreBatchSize);
    // The report's rows are the ones just inserted (a replaced report lost its old ones).
    const std::vector<uint64_t> ids = orm::From<AggregateReportRow>(ctx, tx)
                                          .Where("report_id = ?", report_id)
                                          .Order("seq asc")
                                          .Pluck<uint64_t>("id");
    if (ids.size() != rows.size()) {
      throw Error(fmt::format("report rows: {} stored for {} inserted", ids.size(), rows.size()));
    }
    for (size_t i = 0; i < rows.size(); ++i) rows[i].id = ids[i];
    rewrite(0, rows.size());
    return;
  }
  // A guess only: the insert tells whether it held.
  uint64_t expected = sql::NextAutoIncrement(ctx, tx, AggregateReportRow::Schema().name());
  for (size_t start = 0; start < rows.size(); start += kStoreBatchSize) {
    const size_t end = std::min(rows.size(), start + kStoreBatchSize);
    std::vector<AggregateReportRow> batch;
    batch.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      if (expected != 0) {
        rows[i].id = expected + (i - start);
        rows[i].row_json = payload(i);
      }
      rows[i].id = 0;  // numbered by the insert
      batch.push_back(std::move(rows[i]));
    }
    orm::CreateBatch(ctx, tx, batch, kStoreBatchSize);
    for (size_t i = start; i < end; ++i) rows[i] = std::move(batch[i - start]);
    if (rows[start].id != expected) rewrite(start, end);
    expected = rows[end - 1].id + 1;
  }
}

std::vector<uint64_t> rowIDsOf(const Ctx& ctx, sql::Executor& ex, const std::vector<uint64_t>& ids) {
  return orm::From<AggregateReportRow>(ctx, ex).Where("report_id IN ?", ids).Pluck<uint64_t>("id");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Report types

const std::vector<ReportTypeInfo>& ReportTypes() {
  static const std::vector<ReportTypeInfo> types = {
      {"worktime", "WT", constants::kModuleReportWorktime},
      {"rd_salary_allocation", "RS", constants::kModuleReportRdSalaryAllocation},
      {"rd_labor_cost_summary", "RL", constants::kModuleReportRdLaborCostSummary},
      {"rd_cost_center_allocation", "RC", constants::kModuleReportRdCostCenterAllocation},
      {"rd_aux_ledger", "RX", constants::kModuleReportRdAux},
      {"rd_aux_summary", "RA", constants::kModuleReportRdAuxSummary},
      {"budget_compare", "BC", constants::kModuleReportBudgetCompare},
      {"cost_compare", "CC", constants::kModuleReportCostCompare},
      {"rd_product_trial", "RP", constants::kModuleReportRdProductTrial},
      {"rd_product_trial_pass_rate", "RQ", constants::kModuleReportRdProductTrialPassRate},
      {"rd_product_trial_pass_rate_summary", "RR",
       constants::kModuleReportRdProductTrialPassRateSummary},
      {"monthly_burn", "RB", constants::kModuleFinance},
      {"monthly_equipment_fee", "EQ", constants::kModuleFinance},
      {"rd_product_destination", "PD", constants::kModuleReportRdProductDestination},
      {"project_headcount", "PH", constants::kModuleReportProjectHeadcount},
      {"rd_project_person_ratio", "PP", constants::kModuleReportRdProjectPersonRatio},
      {"rd_annual_worktime", "AW", constants::kModuleReportRdAnnualWorktime},
      {"equipment_usage_time", "ET", constants::kModuleReportEquipmentUsageTime},
      {"rd_annual_expense_summary", "RE", constants::kModuleReportRdAnnualExpenseSummary},
      {"rd_monthly_expense_ledger", "RT", constants::kModuleReportRdMonthlyExpenseLedger},
      {"rd_monthly_worktime_summary", "MW", constants::kModuleReportRdMonthlyWorktimeSummary},
  };
  return types;
}

const ReportTypeInfo* FindReportType(std::string_view report_type) {
  for (const ReportTypeInfo& t : ReportTypes()) {
    if (t.key == report_type) return &t;
  }
  return nullptr;
}

std::string ReportModuleKey(std::string_view report_type) {
  const ReportTypeInfo* t = FindReportType(report_type);
  return t == nullptr ? std::string() : std::string(t->module);
}

// ---------------------------------------------------------------------------------------
// Payloads

std::string marshalJSON(const PayloadRef& p) {
  if (!p) return {};
  json::Writer w;
  writePayload(w, p);
  return w.Take();
}

void writePayload(json::Writer& w, const PayloadRef& p) {
  if (!p) {
    w.Null();
    return;
  }
  w.BeginObject();
  orm::WriteMembers(w, *p.desc, p.ptr);
  if (p.write_extra != nullptr) p.write_extra(w, p.ptr);
  w.EndObject();
}

void unmarshalJSON(std::string_view text, const PayloadRef& p) {
  if (!p || utils::TrimSpace(text).empty()) return;
  boost::system::error_code ec;
  // Rows stored before text was held to UTF-8 may carry other bytes in their strings: they
  // are read as they stand (the JSON writer sends them as U+FFFD), not refused.
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  if (ec) throw Error(fmt::format("decode report json: {}", ec.message()));
  if (v.is_null()) return;
  if (!v.is_object()) throw Error("decode report json: not an object");
  orm::BindMembers(*p.desc, p.ptr, v.get_object());
  if (p.read_extra != nullptr) p.read_extra(v.get_object(), p.ptr);
}

std::string MetaJSON(const std::function<void(json::Writer&)>& write) {
  json::Writer w;
  write(w);
  return w.Take();
}

void assignCommonReportFields(const PayloadRef& p, uint64_t id, std::string_view report_no,
                              orm::Time created_at, std::optional<uint64_t> created_by,
                              orm::Time updated_at) {
  if (!p) return;
  setUint64Field(p, "id", id);
  setStringFieldIfZero(p, "report_no", report_no);
  setTimeField(p, "created_at", created_at, true);
  setTimeField(p, "updated_at", updated_at, false);
  setUint64Field(p, "created_by", created_by.value_or(0));
}

void assignCommonRowFields(const PayloadRef& p, uint64_t row_id, uint64_t report_id, int seq) {
  if (!p) return;
  setUint64Field(p, "id", row_id);
  setUint64Field(p, "report_id", report_id);
  setIntFieldIfZero(p, "seq", seq);
}

// ---------------------------------------------------------------------------------------
// Save

std::chrono::system_clock::time_point UseCase::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string UseCase::nextReportNo(const Ctx& ctx, sql::Executor& ex, std::string_view prefix,
                                  std::optional<uint64_t> org_id, int attempt) {
  const std::string year = fmt::format("{:04d}", currentYear(Now()));
  auto q = orm::From<AggregateReport>(ctx, ex).Where("report_no LIKE ?",
                                                     fmt::format("{}-{}-%", prefix, year));
  if (org_id) {
    q.Where("org_id = ?", *org_id);
  } else {
    q.Where("org_id IS NULL");
  }
  const size_t head = prefix.size() + year.size() + 2;
  uint64_t largest = 0;
  for (const std::string& no : q.Pluck<std::string>("report_no")) {
    if (no.size() <= head) continue;
    const std::string_view rest = std::string_view(no).substr(head);
    bool digits = rest.size() <= 18;
    for (char ch : rest) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) continue;
    largest = std::max<uint64_t>(largest, std::stoull(std::string(rest)));
  }
  return fmt::format("{}-{}-{:02d}", prefix, year, largest + static_cast<uint64_t>(attempt) + 1);
}

AggregateReport UseCase::insertNumbered(const Ctx& ctx, sql::Tx& tx, AggregateReport h,
                                        std::string_view prefix,
                                        const std::function<bool(const Ctx&, sql::Tx&)>& clash_not_number) {
  for (int attempt = 0; attempt < kNumberAttempts; ++attempt) {
    h.id = 0;
    h.report_no = nextReportNo(ctx, tx, prefix, h.org_id, attempt);
    tx.Savepoint(ctx, "report_no");
    try {
      orm::Create(ctx, tx, h);
      tx.Release(ctx, "report_no");
      return h;
    } catch (const std::exception& e) {
      if (!sql::IsUniqueViolation(e) || attempt + 1 == kNumberAttempts) throw;
      tx.RollbackTo(ctx, "report_no");
      tx.Release(ctx, "report_no");
      if (clash_not_number && clash_not_number(ctx, tx)) throw;
    }
  }
  throw Error("report number attempts exhausted");  // not reached
}

AggregateReport UseCase::saveAggregateReport(const Ctx& ctx, sql::Tx& tx, aggregateReportInput in) {
  const orm::Time now = orm::Time(std::chrono::time_point_cast<orm::Time::duration>(Now()));
  AggregateReport h;
  h.org_id = in.OrgID;
  h.report_type = in.ReportType;
  h.project_id = in.ProjectID;
  h.project_code = in.ProjectCode;
  h.project_name = in.ProjectName;
  h.period_value = trimmed(in.PeriodValue);
  h.expense_type = trimmed(in.ExpenseType);
  h.generated_by = trimmed(in.GeneratedBy);
  h.created_by = nonZero(in.CreatedBy);
  // The header copies texts of stored records (the project's code and name, the user's
  // name), which records kept from before their sizes were checked may hold longer than
  // these columns: a report keeps what fits rather than refuse to be made. So do its rows
  // and sources below.
  orm::FitTexts(h);

  if (in.TargetID && *in.TargetID != 0) {
    AggregateReport stored =
        orm::From<AggregateReport>(ctx, tx).Where("id = ?", *in.TargetID).First();
    h.id = stored.id;
    h.report_no = stored.report_no;
    h.created_at = stored.created_at;
    h.updated_at = now;
    orm::From<AggregateReport>(ctx, tx)
        .Where("id = ?", h.id)
        .Updates({{"org_id", sql::Value(h.org_id)},
                  {"report_type", sql::Value(h.report_type)},
                  {"project_id", sql::Value(h.project_id)},
                  {"project_code", sql::Value(h.project_code)},
                  {"project_name", sql::Value(h.project_name)},
                  {"period_value", sql::Value(h.period_value)},
                  {"expense_type", sql::Value(h.expense_type)},
                  {"generated_by", sql::Value(h.generated_by)},
                  {"created_by", sql::Value(h.created_by)},
                  {"updated_at", sql::Value(now)}},
                 false);
    const std::vector<uint64_t> old_rows = rowIDsOf(ctx, tx, {h.id});
    if (!old_rows.empty()) {
      orm::From<AggregateReportRowSource>(ctx, tx).Where("report_row_id IN ?", old_rows).Delete();
    }
    orm::From<AggregateReportRow>(ctx, tx).Where("report_id = ?", h.id).Delete();
  } else {
    h.created_at = now;
    h.updated_at = now;
    h = insertNumbered(ctx, tx, std::move(h), in.NoPrefix, in.ClashNotNumber);
  }

  assignCommonReportFields(in.Report, h.id, h.report_no, h.created_at, h.created_by, h.updated_at);
  h.report_json = marshalJSON(in.Report);
  orm::From<AggregateReport>(ctx, tx)
      .Where("id = ?", h.id)
      .Updates({{"report_json", sql::Value(h.report_json)}}, false);

  std::vector<AggregateReportRow> rows(in.Rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    AggregateReportRow& r = rows[i];
    r.report_id = h.id;
    r.seq = static_cast<int>(i + 1);
    std::string key = takeTrimmed(in.Rows[i].RowKey);
    if (key.empty()) key = fmt::format("row-{}", i + 1);
    r.row_key = cutRunes(std::move(key), kMaxKeyChars);
    r.created_at = now;
    r.updated_at = now;
    orm::FitTexts(r);
  }
  // A row's payload carries the row's own id. Where the ids are known before the insert
  // the rows go in whole; on MySQL they are learnt from the inserts.
  const std::vector<uint64_t> ids =
      rows.empty() ? std::vector<uint64_t>() : rowIDsBeforeInsert(ctx, tx, rows.size());
  if (!ids.empty()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].id = ids[i];
      assignCommonRowFields(in.Rows[i].ItemPtr, rows[i].id, h.id, rows[i].seq);
      rows[i].row_json = marshalJSON(in.Rows[i].ItemPtr);
    }
    orm::CreateBatch(ctx, tx, rows, kStoreBatchSize);
  } else if (!rows.empty()) {
    insertRowsLearningIDs(ctx, tx, h.id, rows, in.Rows);
  }

  std::vector<AggregateReportRowSource> sources;
  size_t source_count = 0;
  for (const aggregateReportRowInput& r : in.Rows) source_count += r.Sources.size();
  sources.reserve(source_count);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (aggregateReportRowSourceInput& s : in.Rows[i].Sources) {
      AggregateReportRowSource& out = sources.emplace_back();
      out.report_row_id = rows[i].id;
      out.source_type = takeTrimmed(s.SourceType);
      out.source_id = s.SourceID;
      out.source_sub_id = cutRunes(takeTrimmed(s.SourceSubID), kMaxKeyChars);
      out.source_code = takeTrimmed(s.SourceCode);
      out.meta_json = std::move(s.Meta);
      out.created_at = now;
      out.updated_at = now;
      orm::FitTexts(out);
    }
  }
  orm::CreateBatch(ctx, tx, sources, kStoreBatchSize);
  return h;
}

std::optional<uint64_t> UseCase::findAggregateReportID(const Ctx& ctx, sql::Executor& ex,
                                                       std::optional<uint64_t> org_id,
                                                       std::string_view report_type,
                                                       std::string_view period_value,
                                                       std::optional<uint64_t> project_id,
                                                       std::string_view expense_type) {
  if (!hasOrg(org_id)) return std::nullopt;
  auto q = orm::From<AggregateReport>(ctx, ex)
               .Where("org_id = ? AND report_type = ? AND period_value = ? AND expense_type = ?",
                      *org_id, std::string(report_type), trimmed(period_value), trimmed(expense_type));
  if (project_id && *project_id != 0) {
    q.Where("project_id = ?", *project_id);
  } else {
    q.Where("(project_id IS NULL OR project_id = 0)");
  }
  std::vector<uint64_t> ids = q.Order("id asc").Limit(1).Pluck<uint64_t>("id");
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

// ---------------------------------------------------------------------------------------
// Readers

std::vector<AggregateReport> UseCase::listAggregateReports(const Ctx& ctx,
                                                           std::optional<uint64_t> org_id,
                                                           std::string_view report_type) {
  if (!hasOrg(org_id)) return {};
  return orm::From<AggregateReport>(ctx, db_)
      .Where("org_id = ? AND report_type = ?", *org_id, std::string(report_type))
      .Order("created_at desc, id desc")
      .Find();
}

UseCase::StoredReport UseCase::getAggregateReport(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                  std::string_view report_type, uint64_t id) {
  if (!hasOrg(org_id)) throw Error(kErrNotFound);
  StoredReport s;
  s.header = orm::From<AggregateReport>(ctx, db_)
                 .Where("org_id = ? AND report_type = ? AND id = ?", *org_id,
                        std::string(report_type), id)
                 .First();
  s.rows = orm::From<AggregateReportRow>(ctx, db_)
               .Where("report_id = ?", s.header.id)
               .Order("seq asc, id asc")
               .Find();
  return s;
}

std::map<uint64_t, std::vector<AggregateReportRow>> UseCase::listAggregateRowsByReportIDs(
    const Ctx& ctx, const std::vector<uint64_t>& report_ids) {
  std::map<uint64_t, std::vector<AggregateReportRow>> out;
  if (report_ids.empty()) return out;
  for (AggregateReportRow& r : orm::From<AggregateReportRow>(ctx, db_)
                                   .Where("report_id IN ?", report_ids)
                                   .Order("report_id asc, seq asc, id asc")
                                   .Find()) {
    out[r.report_id].push_back(std::move(r));
  }
  return out;
}

AggregateReport UseCase::findReportHeader(const Ctx& ctx, std::optional<uint64_t> org_id,
                                          uint64_t id) {
  if (!hasOrg(org_id)) throw Error(kErrNotFound);
  return orm::From<AggregateReport>(ctx, db_).Where("org_id = ? AND id = ?", *org_id, id).First();
}

std::vector<AggregateReportRowSource> UseCase::listAggregateReportRowSources(
    const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t report_id, uint64_t row_id) {
  const AggregateReport h = findReportHeader(ctx, org_id, report_id);
  const AggregateReportRow row = orm::From<AggregateReportRow>(ctx, db_)
                                     .Where("id = ? AND report_id = ?", row_id, h.id)
                                     .First();
  return orm::From<AggregateReportRowSource>(ctx, db_)
      .Where("report_row_id = ?", row.id)
      .Order("id asc")
      .Find();
}

void UseCase::decodeHeader(const AggregateReport& r, const PayloadRef& p) const {
  unmarshalJSON(r.report_json, p);
  assignCommonReportFields(p, r.id, r.report_no, r.created_at, r.created_by, r.updated_at);
}

void UseCase::decodeRow(uint64_t report_id, const AggregateReportRow& row,
                        const PayloadRef& p) const {
  unmarshalJSON(row.row_json, p);
  assignCommonRowFields(p, row.id, report_id, row.seq);
}

// ---------------------------------------------------------------------------------------
// Deletion

void UseCase::DeleteReport(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t user_id,
                           uint64_t id) {
  const AggregateReport h = findReportHeader(ctx, org_id, id);
  if (h.created_by && *h.created_by != 0 && *h.created_by != user_id) {
    throw Error(kErrReportNotCreator);
  }
  std::vector<std::string> urls = db_.Transaction(ctx, [&](sql::Tx& tx) {
    return deleteAggregateReportsByIDs(ctx, tx, {h.id}, *org_id, true);
  });
  removeReportAttachmentFiles(ctx, urls);
}

std::vector<std::string> UseCase::deleteAggregateReportsByIDs(const Ctx& ctx, sql::Tx& tx,
                                                              const std::vector<uint64_t>& ids,
                                                              uint64_t org_id, bool only_found) {
  if (ids.empty()) return {};
  std::vector<std::string> urls = attachmentcrud::DeleteByOwnerTx(
      ctx, tx, kAttachmentOwnerReport, ids, org_id);
  const std::vector<uint64_t> rows = rowIDsOf(ctx, tx, ids);
  if (!rows.empty()) {
    orm::From<AggregateReportRowSource>(ctx, tx).Where("report_row_id IN ?", rows).Delete();
  }
  orm::From<AggregateReportRow>(ctx, tx).Where("report_id IN ?", ids).Delete();
  const auto reports = orm::From<AggregateReport>(ctx, tx).Where("id IN ?", ids);
  if (only_found) {
    reports.DeleteOrNotFound();
  } else {
    reports.Delete();
  }
  return urls;
}

void UseCase::removeReportAttachmentFiles(const Ctx& ctx, const std::vector<std::string>& file_urls) {
  if (file_urls.empty()) return;
  try {
    archivecrud::RemoveUnarchivedFiles(ctx, db_, file_urls);
  } catch (const std::exception& e) {
    logger::L().Warn("remove report attachment files failed", {{"error", e.what()}});
  }
}

}  // namespace tamrel::reporting
