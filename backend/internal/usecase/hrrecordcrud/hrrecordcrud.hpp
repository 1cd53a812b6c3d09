#pragma once
// The monthly personnel data of an organisation: attendance (one person, one day) and
// salary with social insurance and housing fund (one person, one month). Rows arrive only
// through the spreadsheet import and are never edited; they leave by deletion under two
// guards: attendance stays while a work log of that person and day exists, and a month's
// salary rows stay while a labour-cost report of the month is stored.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/hr_record.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::hrrecordcrud {

inline constexpr std::string_view kTypeAttendance = "attendance";
inline constexpr std::string_view kTypeSocialSecurity = "social_security";

// Error "unsupported hr record type: <quoted>" unless the type is exactly one of the two
// (no trimming, case counts).
void ValidateRecordType(std::string_view record_type);

struct AttendanceDeleteConflict {
  std::string name;
  std::string work_date;  // YYYY-MM-DD
  int64_t work_log_count = 0;
};

struct SocialSecurityDeleteConflict {
  std::string month;
  std::string report_type;
  std::string report_name;
  std::string report_no;
};

// The reply of the delete check: blocked exactly when the message is not empty; the
// conflicts of the record type's guard.
struct DeleteCheckResult {
  bool blocked = false;
  std::string message;
  std::string record_type;  // which list below is the reply's "conflicts"
  std::vector<AttendanceDeleteConflict> attendance;
  std::vector<SocialSecurityDeleteConflict> social_security;
};

// The refusal texts of the two guards; empty for no conflicts.
std::string AttendanceDeleteConflictMessage(const std::vector<AttendanceDeleteConflict>& conflicts);
std::string SocialSecurityDeleteConflictMessage(
    const std::vector<SocialSecurityDeleteConflict>& conflicts);

struct ImportInput {
  uint64_t org_id = 0;
  uint64_t creator_user_id = 0;
  std::string record_type;
  std::string file_name;
  std::string file_bytes;
};

struct ImportResult {
  int64_t imported_count = 0;
  int64_t created_member_count = 0;
  std::string latest_month;
};

// {"blocked","message","conflicts"}: the conflicts of the guard that ran, or null.
void WriteJSON(json::Writer& w, const DeleteCheckResult& r);
// {"imported_count","created_member_count","latest_month"}.
void WriteJSON(json::Writer& w, const ImportResult& r);

class HRRecordCrud {
 public:
  explicit HRRecordCrud(sql::DB& db) : db_(db) {}

  // Every row of the type (and of `month` exactly when it is not empty), by work date and
  // id, with the member's current position; empty without an organisation.
  std::vector<model::HRMonthlyRecord> FindHRRecords(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                    std::string_view record_type,
                                                    std::string_view month);
  // The same records handed to `fn` one by one, read `page_rows` at a time (0: the usual
  // page), for replies that are written while they are read.
  void EachHRRecord(const Ctx& ctx, std::optional<uint64_t> org_id, std::string_view record_type,
                    std::string_view month, const std::function<void(const model::HRMonthlyRecord&)>& fn,
                    size_t page_rows = 0);

  // The guard of the type over the rows named by `ids`, or, without ids, by `month`.
  DeleteCheckResult CheckDelete(const Ctx& ctx, std::optional<uint64_t> org_id,
                                std::string_view record_type, const std::vector<uint64_t>& ids,
                                std::string_view month);
  std::vector<AttendanceDeleteConflict> FindAttendanceDeleteConflicts(
      const Ctx& ctx, std::optional<uint64_t> org_id, std::string_view record_type,
      const std::vector<uint64_t>& ids, std::string_view month);
  std::vector<SocialSecurityDeleteConflict> FindSocialSecurityDeleteConflicts(
      const Ctx& ctx, std::optional<uint64_t> org_id, std::string_view record_type,
      const std::vector<uint64_t>& ids, std::string_view month);

  // Deletes the organisation's rows of the type among the ids, after the guard (a
  // ValidationError with its message when blocked); the number deleted.
  int64_t DeleteByIDs(const Ctx& ctx, std::optional<uint64_t> org_id, std::string_view record_type,
                      const std::vector<uint64_t>& ids);
  // The same for the rows of a month; a month not written YYYY-MM deletes nothing.
  int64_t DeleteByMonth(const Ctx& ctx, std::optional<uint64_t> org_id,
                        std::string_view record_type, std::string_view month);

  // Reads the first sheet and stores all its rows in one transaction, or nothing when a
  // row is refused (a ValidationError naming the sheet row).
  ImportResult Import(const Ctx& ctx, const ImportInput& in);

 private:
  sql::DB& db_;
};

inline HRRecordCrud New(sql::DB& db) { return HRRecordCrud(db); }

// The organisation's attendance of exactly that (trimmed) date, by id; empty for no
// organisation or a blank date.
std::vector<model::HRMonthlyRecord> FindAttendanceByDate(const Ctx& ctx, sql::Executor& ex,
                                                         std::optional<uint64_t> org_id,
                                                         std::string_view work_date);
// The organisation's attendance between the (trimmed) dates inclusive, compared as text,
// by work date and id; empty for no organisation or a blank bound.
std::vector<model::HRMonthlyRecord> FindAttendanceByRange(const Ctx& ctx, sql::Executor& ex,
                                                          std::optional<uint64_t> org_id,
                                                          std::string_view first_date,
                                                          std::string_view last_date);

// The cell readers of the import, on their own. Each gives nothing for a cell it cannot
// read.
std::optional<std::string> normalizeImportDate(std::string_view cell);    // YYYY-MM-DD
std::optional<std::string> normalizeImportMonth(std::string_view cell);   // YYYY-MM
// HH:mm; an empty cell gives "" (allowed).
std::optional<std::string> normalizeAttendanceTime(std::string_view cell);
// The later of two months by their (year, month) numbers; `month` replaces an empty latest.
std::string monthAfter(std::string latest, std::string_view month);

}  // namespace tamrel::hrrecordcrud
