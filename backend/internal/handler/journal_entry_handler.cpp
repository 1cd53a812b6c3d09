/*
 * Reads the journal filters from the query, checks them and passes them to the journal use case.
 * List and Export share parseJournalEntryQuery and EachJournalEntry, so the same query selects the
 * same lines for the screen and the spreadsheet. DeleteByRange parses its own smaller set of
 * parameters, because it insists on values the reads may leave out. Each method starts with the
 * finance module gate, and parsing ends before output begins, so a refused query is answered as an
 * ordinary error.
 */
#include "internal/handler/journal_entry_handler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/xlsx_reply.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/project.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {

namespace {

// Returns an owned string, so the result does not depend on the request's buffer. An absent
// parameter and one of only spaces should be treated alike by callers.
std::string trimmedQuery(const http::Context& c, std::string_view key) {
  return std::string(utils::TrimSpace(c.Query(key)));
}

// An empty value is no bound; otherwise a finite number, else 10001 "<label>格式不正确".
bool parseJournalAmount(http::Context& c, std::string_view key, std::string_view label,
                        std::optional<double>* out) {
  const std::string text = trimmedQuery(c, key);
  if (text.empty()) return true;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "1e3" gives 1000, while "1,000" stops at the comma and is
  // refused. from_chars also accepts "inf" and "nan", so the finite check is needed; a NaN bound
  // would make the later comparison of minimum and maximum false and slip through. The output is
  // left unset on refusal.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    response::FailMsg(c, constants::kCodeInvalidParams, std::string(label) + "格式不正确");
    return false;
  }
  *out = v;
  return true;
}

// Built once, on first use, and then shared. The account code must stay first, because
// DeleteByRange takes front() to check that parameter alone. The project name is checked against
// the project model's column, the others against the journal entry's.
const std::vector<TextFilter>& journalFilters() {
  static const std::vector<TextFilter> filters = {
      ColumnFilter<model::JournalEntry>("account_code", {"account_code"}),
      ColumnFilter<model::JournalEntry>("order_number", {"order_number"}),
      ColumnFilter<model::Project>("project_name", {"name"}),
      ColumnFilter<model::JournalEntry>("voucher_no", {"voucher_no"}),
  };
  return filters;
}

}  // namespace

bool parseJournalEntryQuery(http::Context& c, journalentrycrud::JournalEntryQuery* out) {
  // The text filters are checked before anything is copied. On any false the output may be partly
  // filled and must not be used.
  if (!checkTextFilters(c, journalFilters())) return false;
  out->AccountCode = trimmedQuery(c, "account_code");
  out->StartDate = trimmedQuery(c, "start_date");
  out->EndDate = trimmedQuery(c, "end_date");
  out->OrderNumber = trimmedQuery(c, "order_number");
  out->ProjectName = trimmedQuery(c, "project_name");
  out->VoucherNo = trimmedQuery(c, "voucher_no");
  if (!validateDateRange(c, out->StartDate, out->EndDate)) return false;
  if (!parseJournalAmount(c, "amount_min", "最小金额", &out->AmountMin)) return false;
  if (!parseJournalAmount(c, "amount_max", "最大金额", &out->AmountMax)) return false;
  // The order matters only when both bounds are given. From 100 to 50 is refused, from 100 to 100
  // passes and selects a single amount, and one bound alone leaves the other side open.
  if (out->AmountMin && out->AmountMax && *out->AmountMin > *out->AmountMax) {
    response::FailMsg(c, constants::kCodeInvalidParams, "最小金额不能大于最大金额");
    return false;
  }
  return true;
}

bool JournalEntryHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleFinance);
}

void JournalEntryHandler::List(http::Context& c) {
  if (!allowed(c)) return;
  journalentrycrud::JournalEntryQuery q;
  if (!parseJournalEntryQuery(c, &q)) return;
  try {
    // Each line is handed to emit as it is read, so this method never collects the result in a
    // list.
    response::OKStreamedArray(c, [&](const auto& emit) {
      journal_.EachJournalEntry(c.ctx(), middleware::OrgID(c), q, emit);
    });
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void JournalEntryHandler::Export(http::Context& c) {
  if (!allowed(c)) return;
  journalentrycrud::JournalEntryQuery q;
  if (!parseJournalEntryQuery(c, &q)) return;
  // Written while the lines are read: a company-year of lines is never held whole.
  sendXLSXStreamed(c, "研发支出序时账_" + LocalDateStamp() + ".xlsx", "研发支出序时账",
                   [&](ucbase::XLSXSheetWriter& sheet) {
                     // The header goes in first because rows are appended in order as the lines
                     // arrive. A change to its columns must be matched in AddJournalEntryRow.
                     journalentrycrud::AddJournalEntryHeaderRow(sheet);
                     journal_.EachJournalEntry(c.ctx(), middleware::OrgID(c), q,
                                               [&](const journalentrycrud::JournalEntry& e) {
                                                 journalentrycrud::AddJournalEntryRow(sheet, e);
                                               });
                   });
}

void JournalEntryHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  importUpload up;
  if (!bindImportUpload(c, "请选择要导入的 xlsx 文件", &up)) return;
  // File name and data are moved into the call, so up is spent afterwards and the lambda must not
  // run twice.
  replyWith(c, [&] {
    return journal_.ImportJournalEntries(
        c.ctx(), {up.OrgID, up.UserID, std::move(up.FileName), std::move(up.Data)});
  });
}

void JournalEntryHandler::DeleteByRange(http::Context& c) {
  if (!allowed(c)) return;
  std::optional<uint64_t> org = middleware::OrgID(c);
  // A delete without a current organisation is refused here, before the use case is called, so it
  // cannot run without that limit.
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  // Only the account code is checked, as it is the one text filter this route uses.
  if (!checkTextFilters(c, {journalFilters().front()})) return;
  const std::string code = trimmedQuery(c, "account_code");
  const std::string start = trimmedQuery(c, "start_date");
  const std::string end = trimmedQuery(c, "end_date");
  // All three values are required, so a delete always names one account and both ends of its date
  // range. A missing one is refused before the dates are compared.
  if (code.empty() || start.empty() || end.empty()) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请选择要删除的科目和时间阶段");
    return;
  }
  if (!validateDateRange(c, start, end)) return;
  try {
    int64_t n = journal_.DeleteJournalEntriesByDateRange(c.ctx(), org, code, start, end);
    response::OK(c, [&](json::Writer& w) { w.BeginObject().Member("deleted_count", n).EndObject(); });
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void RegisterJournalEntryRoutes(const http::Group& gated, JournalEntryHandler& h) {
  // The handler is captured by reference and must outlive the routes; the member pointer is
  // copied, since it is only a parameter here.
  auto op = [&h](std::string name, void (JournalEntryHandler::*fn)(http::Context&)) {
    return http::Step{"JournalEntryHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/journal-entries", {op("List", &JournalEntryHandler::List)});
  gated.GET("/journal-entries/export", {op("Export", &JournalEntryHandler::Export)});
  gated.POST("/journal-entries/import", {op("Import", &JournalEntryHandler::Import)},
             http::RouteOptions{kImportBodyLimit});
  gated.DELETE("/journal-entries", {op("DeleteByRange", &JournalEntryHandler::DeleteByRange)});
}

}  // namespace tamrel::handler
