#pragma once
// The one store of every generated report: a header per report, its rows and each
// row's sources (aggregate_reports, aggregate_report_rows, aggregate_report_row_sources).
// A report's own fields and each row's own fields live as JSON in one text column; the
// header columns copy what finding, numbering, month locks and deletion need.
//
// Payloads. Each report type has a header payload and an item payload: plain structs
// with an orm descriptor (Schema(), table name unused) whose columns are the JSON members
// in order. A payload with members a descriptor cannot hold (lists, objects) adds them
// with two static functions, written after the described members and read alongside:
//   static void WriteExtraJson(json::Writer& w, const T& v);
//   static void ReadExtraJson(const boost::json::object& o, T& v);
// The store owns the common fields and fills them by column name where the payload has
// one of the right kind: header id, report_no (when blank), created_by, created_at (when
// unset), updated_at; item id, report_id, seq (when 0).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/report.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace boost::json {
class object;
}

namespace tamrel::reporting {

using model::AggregateReport;
using model::AggregateReportRow;
using model::AggregateReportRowSource;

// The lookups' not-found error (the report routes answer it with 10004).
inline const ErrorKind& kErrNotFound = orm::kErrRecordNotFound;
// Deleting a report that records another user as its creator.
inline const ErrorKind kErrReportNotCreator{"只能删除自己生成的报表"};

// A generation naming a project the user holds no grant on (the routes answer 10003).
inline const ErrorKind kErrNoProjectAccess{"无访问权限"};
// A generation naming a project that exists nowhere (the routes answer 10004).
inline const ErrorKind kErrProjectNotFound{"record not found"};

// Row keys and source sub-keys are cut to this many code points: the server back ends
// hold no more.
inline constexpr size_t kMaxKeyChars = 128;
// Rows and sources per INSERT.
inline constexpr size_t kStoreBatchSize = 200;
// Numbering attempts before a number clash fails the save.
inline constexpr int kNumberAttempts = 10;
// The owner type of a report's attachments.
inline constexpr std::string_view kAttachmentOwnerReport = "report";

// A payload seen through its descriptor: how the store writes, reads and fills it.
struct PayloadRef {
  const orm::TableDesc* desc = nullptr;
  void* ptr = nullptr;
  void (*write_extra)(json::Writer&, const void*) = nullptr;
  void (*read_extra)(const boost::json::object&, void*) = nullptr;
  explicit operator bool() const { return ptr != nullptr; }
};

template <typename T>
PayloadRef Payload(T& v) {
  PayloadRef p{&T::Schema(), &v, nullptr, nullptr};
  if constexpr (requires(json::Writer & w, const T& t) { T::WriteExtraJson(w, t); }) {
    p.write_extra = [](json::Writer& w, const void* x) {
      T::WriteExtraJson(w, *static_cast<const T*>(x));
    };
  }
  if constexpr (requires(const boost::json::object& o, T& t) { T::ReadExtraJson(o, t); }) {
    p.read_extra = [](const boost::json::object& o, void* x) {
      T::ReadExtraJson(o, *static_cast<T*>(x));
    };
  }
  return p;
}

// The payload as JSON text; no payload gives "".
std::string marshalJSON(const PayloadRef& p);
// Fills the payload from the text; a text blank after trimming leaves it untouched.
// Malformed JSON, or a member of the wrong type, throws.
void unmarshalJSON(std::string_view text, const PayloadRef& p);
// Writes the payload as one JSON object into a reply.
void writePayload(json::Writer& w, const PayloadRef& p);
template <typename T>
void WritePayload(json::Writer& w, const T& v) {
  writePayload(w, Payload(const_cast<T&>(v)));
}

// The common fields (see above).
void assignCommonReportFields(const PayloadRef& p, uint64_t id, std::string_view report_no,
                              orm::Time created_at, std::optional<uint64_t> created_by,
                              orm::Time updated_at);
void assignCommonRowFields(const PayloadRef& p, uint64_t row_id, uint64_t report_id, int seq);

struct aggregateReportRowSourceInput {
  std::string SourceType;
  std::optional<uint64_t> SourceID;
  std::string SourceSubID;
  std::string SourceCode;
  std::string Meta;  // already JSON text (see MetaJSON); "" for none
};

struct aggregateReportRowInput {
  std::string RowKey;
  PayloadRef ItemPtr;
  std::vector<aggregateReportRowSourceInput> Sources;
};

struct aggregateReportInput {
  std::optional<uint64_t> TargetID;
  std::optional<uint64_t> OrgID;
  std::string ReportType;
  std::string NoPrefix;
  std::optional<uint64_t> ProjectID;
  std::string ProjectCode;
  std::string ProjectName;
  std::string PeriodValue;
  std::string ExpenseType;
  std::string GeneratedBy;
  uint64_t CreatedBy = 0;
  PayloadRef Report;
  std::vector<aggregateReportRowInput> Rows;
  // Asked inside the transaction after a new report's insert hit a unique index: true
  // when another index of the type holds the clash (not the number), so that numbering
  // gives up at once and the violation reaches the caller.
  std::function<bool(const Ctx&, sql::Tx&)> ClashNotNumber;
};

// One entry of the report-type table.
struct ReportTypeInfo {
  std::string_view key;     // stored report_type
  std::string_view prefix;  // number prefix
  std::string_view module;  // module key guarding its routes
};
// The 21 report types, in table order.
const std::vector<ReportTypeInfo>& ReportTypes();
// The entry of `report_type`, or null.
const ReportTypeInfo* FindReportType(std::string_view report_type);

// A new report of a type of the table: its common fields, the number prefix of its type
// and the header; the caller adds the project fields and the rows.
template <typename H>
aggregateReportInput newReportInput(std::string_view type, std::optional<uint64_t> org_id,
                                    std::string period, std::string generated_by, uint64_t user_id,
                                    H& header) {
  aggregateReportInput in;
  in.OrgID = org_id;
  in.ReportType = std::string(type);
  in.NoPrefix = std::string(FindReportType(type)->prefix);
  in.PeriodValue = std::move(period);
  in.GeneratedBy = std::move(generated_by);
  in.CreatedBy = user_id;
  in.Report = Payload(header);
  return in;
}
// The module key of a stored type; "" for an unknown type.
std::string ReportModuleKey(std::string_view report_type);

class UseCase {
 public:
  // `now` replaces the clock (tests); empty: the system clock.
  explicit UseCase(sql::DB& db, std::function<std::chrono::system_clock::time_point()> now = {})
      : db_(db), now_(std::move(now)) {}

  sql::DB& db() { return db_; }
  std::chrono::system_clock::time_point Now() const;

  // Stores one report inside the caller's transaction (see the header comment of the
  // .cpp for the order of writes). Gives the stored header.
  AggregateReport saveAggregateReport(const Ctx& ctx, sql::Tx& tx, aggregateReportInput in);
  // The number of a new report: prefix-YYYY-NN after the largest stored suffix of the
  // prefix and year in the organisation, plus the attempt.
  std::string nextReportNo(const Ctx& ctx, sql::Executor& ex, std::string_view prefix,
                           std::optional<uint64_t> org_id, int attempt);
  // The stored report a regeneration replaces, or none.
  std::optional<uint64_t> findAggregateReportID(const Ctx& ctx, sql::Executor& ex,
                                                std::optional<uint64_t> org_id,
                                                std::string_view report_type,
                                                std::string_view period_value,
                                                std::optional<uint64_t> project_id,
                                                std::string_view expense_type);

  // Readers. Lists give [] without an organisation; single lookups give kErrNotFound.
  std::vector<AggregateReport> listAggregateReports(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                    std::string_view report_type);
  struct StoredReport {
    AggregateReport header;
    std::vector<AggregateReportRow> rows;
  };
  StoredReport getAggregateReport(const Ctx& ctx, std::optional<uint64_t> org_id,
                                  std::string_view report_type, uint64_t id);
  std::map<uint64_t, std::vector<AggregateReportRow>> listAggregateRowsByReportIDs(
      const Ctx& ctx, const std::vector<uint64_t>& report_ids);
  // The header of the organisation with that id, whatever its type.
  AggregateReport findReportHeader(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  std::vector<AggregateReportRowSource> listAggregateReportRowSources(
      const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t report_id, uint64_t row_id);
  std::vector<AggregateReportRowSource> ListRowSources(const Ctx& ctx,
                                                       std::optional<uint64_t> org_id,
                                                       uint64_t report_id, uint64_t row_id) {
    return listAggregateReportRowSources(ctx, org_id, report_id, row_id);
  }

  // Deletes one report of any type with its rows, sources and attachments; a report
  // that records another creator is refused with kErrReportNotCreator.
  void DeleteReport(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t user_id, uint64_t id);
  // Inside the caller's transaction; gives the deleted attachments' file addresses.
  // With `only_found`, a delete whose reports were all gone already (deleted by another
  // request first) throws orm::kErrRecordNotFound.
  std::vector<std::string> deleteAggregateReportsByIDs(const Ctx& ctx, sql::Tx& tx,
                                                       const std::vector<uint64_t>& ids,
                                                       uint64_t org_id, bool only_found = false);
  // After the commit: removes the files no archive document refers to; a failure is
  // logged as a warning only.
  void removeReportAttachmentFiles(const Ctx& ctx, const std::vector<std::string>& file_urls);

  // Generic readers, one instance per payload type.
  template <typename H>
  H decodeAggregateReport(const AggregateReport& r) const {
    H h{};
    decodeHeader(r, Payload(h));
    return h;
  }
  template <typename I>
  std::vector<I> decodeAggregateRows(uint64_t report_id,
                                     const std::vector<AggregateReportRow>& rows) const {
    std::vector<I> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) decodeRow(report_id, rows[i], Payload(out[i]));
    return out;
  }
  template <typename H>
  std::vector<H> decodeAggregateReportList(const std::vector<AggregateReport>& rs) const {
    std::vector<H> out;
    out.reserve(rs.size());
    for (const AggregateReport& r : rs) out.push_back(decodeAggregateReport<H>(r));
    return out;
  }
  template <typename H>
  std::vector<H> listAggregateReportItems(const Ctx& ctx, std::optional<uint64_t> org_id,
                                          std::string_view report_type) {
    return decodeAggregateReportList<H>(listAggregateReports(ctx, org_id, report_type));
  }
  template <typename H, typename I>
  struct Detail {
    H report;
    std::vector<I> items;
  };
  template <typename H, typename I>
  Detail<H, I> getAggregateReportDetail(const Ctx& ctx, std::optional<uint64_t> org_id,
                                        std::string_view report_type, uint64_t id) {
    StoredReport s = getAggregateReport(ctx, org_id, report_type, id);
    Detail<H, I> d;
    d.report = decodeAggregateReport<H>(s.header);
    d.items = decodeAggregateRows<I>(s.header.id, s.rows);
    return d;
  }

 private:
  void decodeHeader(const AggregateReport& r, const PayloadRef& p) const;
  void decodeRow(uint64_t report_id, const AggregateReportRow& row, const PayloadRef& p) const;
  AggregateReport insertNumbered(const Ctx& ctx, sql::Tx& tx, AggregateReport h,
                                 std::string_view prefix,
                                 const std::function<bool(const Ctx&, sql::Tx&)>& clash_not_number = {});

  sql::DB& db_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// The detail reply {"report": header, "items": [...]}.
template <typename H, typename I>
void WriteDetail(json::Writer& w, const UseCase::Detail<H, I>& d) {
  w.BeginObject().Key("report");
  WritePayload(w, d.report);
  w.Key("items").BeginArray();
  for (const I& it : d.items) WritePayload(w, it);
  w.EndArray().EndObject();
}

// Any value as meta JSON: the callable writes one JSON value.
std::string MetaJSON(const std::function<void(json::Writer&)>& write);

}  // namespace tamrel::reporting
