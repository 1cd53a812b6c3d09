#pragma once
// The R&D expense ledger of one project: for one year, one row per account code under
// the R&D roots with the month sums of debit minus credit, read straight from the
// journal lines of the project.
#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectledger {

using decimal::Decimal;

inline constexpr std::string_view kYearMessage = "年份格式不正确";

struct ProjectLedgerRow {
  int64_t seq = 0;
  std::string expense;  // the subject's name, or the code without one
  std::string year;
  std::array<Decimal, 12> months{};  // "month_01" … "month_12"
};
void WriteJSON(json::Writer& w, const ProjectLedgerRow& r);

struct aggregatedLedgerRow {
  std::string account_code;
  std::string month;
  Decimal amount;
};

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}

  // The ledger of `year` (untrimmed; empty: the latest year with R&D lines). A year that
  // is not four ASCII digits is a ValidationError kYearMessage; a missing project is
  // orm::kErrRecordNotFound.
  std::vector<ProjectLedgerRow> FindProjectLedgers(const Ctx& ctx, uint64_t project_id,
                                                   std::string_view year);

 private:
  std::optional<uint64_t> findProject(const Ctx& ctx, uint64_t project_id);
  std::map<std::string, std::string> findRDExpenseSubjects(const Ctx& ctx, std::optional<uint64_t> org,
                                                           const std::vector<std::string>& roots);
  std::string findLatestLedgerYear(const Ctx& ctx, uint64_t project_id,
                                   const std::vector<std::string>& roots);
  std::vector<aggregatedLedgerRow> aggregateJournalEntries(const Ctx& ctx, uint64_t project_id,
                                                           const std::vector<std::string>& roots,
                                                           const std::string& year);

  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

}  // namespace tamrel::projectledger
