/*
 * Each route runs the module gate first, then turns the query or form into a checked record type
 * plus ids, month or file, and only then calls the use case for the caller's organisation.
 * hrRecordType sends its own refusal, while parseHRRecordIDs only fills in the text and leaves the
 * sending to its caller. The handler keeps no state between requests; it holds references, so both
 * use cases must outlive it, and it must outlive the routes registered on it.
 */
#include "internal/handler/hr_record_handler.hpp"

#include <charconv>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {
namespace {

// The trimmed record type of the request, or false after answering its refusal.
bool hrRecordType(http::Context& c, std::string_view value, std::string* out) {
  *out = std::string(utils::TrimSpace(value));
  // ValidateRecordType reports a bad type by throwing, and the exception's text becomes the reply.
  // The caller's string is already overwritten by then, so it must not be used after false.
  try {
    hrrecordcrud::ValidateRecordType(*out);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    return false;
  }
  return true;
}

std::optional<uint64_t> currentOrg(const http::Context& c) { return c.ctx().org_id; }

}  // namespace

bool parseHRRecordIDs(std::string_view text, std::vector<uint64_t>* ids, std::string* refusal) {
  ids->clear();
  size_t start = 0;
  for (;;) {
    // Without a further comma, cut is npos and is passed on as the length, which takes the rest of
    // the text. For "12, ,7" the pieces are "12", a blank that is skipped, and "7", giving 12 and
    // 7.
    const size_t cut = text.find(',', start);
    std::string_view piece =
        utils::TrimSpace(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (!piece.empty()) {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // The whole piece must be digits: "12a" stops early, "-1" does not parse,
      // 18446744073709551616 overflows, and 0 is refused by value. Ids read before the bad piece
      // stay in the vector, so callers must drop it on false.
      if (ec != std::errc() || end != piece.data() + piece.size() || v == 0) {
        *refusal = "记录 ID " + utils::Quote(piece) + " 不合法";
        return false;
      }
      ids->push_back(v);
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (ids->empty()) {
    *refusal = "请选择要删除的记录";
    return false;
  }
  return true;
}

bool HRRecordHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleHR);
}

void HRRecordHandler::List(http::Context& c) {
  if (!allowed(c)) return;
  static const std::vector<TextFilter> kFilters = {
      EqualFilter<model::HRMonthlyRecord>("month", {"month"})};
  if (!checkTextFilters(c, kFilters)) return;
  std::string type;
  if (!hrRecordType(c, c.Query("record_type"), &type)) return;
  try {
    response::OKStreamedArray(c, [&](const auto& emit) {
      records_.EachHRRecord(c.ctx(), currentOrg(c), type, c.Query("month"), emit);
    });
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void HRRecordHandler::CheckDelete(http::Context& c) {
  if (!allowed(c)) return;
  std::string type;
  if (!hrRecordType(c, c.Query("record_type"), &type)) return;
  std::vector<uint64_t> ids;
  const std::string_view ids_text = utils::TrimSpace(c.Query("ids"));
  // Blank ids text is allowed here because a month alone is enough. If both are given, both go to
  // the use case.
  if (!ids_text.empty()) {
    std::string refusal;
    if (!parseHRRecordIDs(ids_text, &ids, &refusal)) {
      response::FailMsg(c, constants::kCodeInvalidParams, refusal);
      return;
    }
  }
  const std::string month(utils::TrimSpace(c.Query("month")));
  if (ids.empty() && month.empty()) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请选择要删除的记录或月份");
    return;
  }
  replyWith(c, [&] { return records_.CheckDelete(c.ctx(), currentOrg(c), type, ids, month); });
}

void HRRecordHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  std::string type;
  if (!hrRecordType(c, c.Query("record_type"), &type)) return;
  const std::string_view ids_text = utils::TrimSpace(c.Query("ids"));
  const std::string month(utils::TrimSpace(c.Query("month")));
  std::vector<uint64_t> ids;
  // The ids decide the mode as soon as their text is not blank. A text of just "," is therefore
  // refused for holding no id and does not fall through to the month branch, where it would delete
  // the whole month.
  if (!ids_text.empty()) {
    std::string refusal;
    if (!parseHRRecordIDs(ids_text, &ids, &refusal)) {
      response::FailMsg(c, constants::kCodeInvalidParams, refusal);
      return;
    }
  } else if (month.empty()) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请选择要删除的月份");
    return;
  }
  try {
    // Empty ids can only mean that no ids text was sent, and month is then known to be non-empty.
    // With ids present, month is ignored.
    const int64_t n = ids.empty() ? records_.DeleteByMonth(c.ctx(), currentOrg(c), type, month)
                                  : records_.DeleteByIDs(c.ctx(), currentOrg(c), type, ids);
    response::OK(c, [n](json::Writer& w) { w.BeginObject().Member("deleted_count", n).EndObject(); });
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}

void HRRecordHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  constexpr std::string_view kMissing = "请选择要导入的 xlsx 文件";
  http::MultipartForm form;
  if (!readImportForm(c, kMissing, &form)) return;
  // The record type travels as a form field, so the form has to be read before it can be checked.
  std::string type;
  if (!hrRecordType(c, form.Value("record_type"), &type)) return;
  importUpload up;
  if (!takeImportFile(c, form, kMissing, &up)) return;
  replyWith(c, [&] {
    // The file bytes are moved out of up, so this lambda can deliver them only once.
    return records_.Import(c.ctx(), {up.OrgID, up.UserID, type, up.FileName, std::move(up.Data)});
  });
}

void RegisterHRRecordRoutes(const http::Group& gated, HRRecordHandler& h) {
  gated.GET("/hr-records", {{"HRRecordHandler.List", [&h](http::Context& c) { h.List(c); }}});
  gated.GET("/hr-records/delete-check",
            {{"HRRecordHandler.CheckDelete", [&h](http::Context& c) { h.CheckDelete(c); }}});
  gated.POST("/hr-records/import",
             {{"HRRecordHandler.Import", [&h](http::Context& c) { h.Import(c); }}},
             http::RouteOptions{kImportBodyLimit});
  gated.DELETE("/hr-records",
               {{"HRRecordHandler.Delete", [&h](http::Context& c) { h.Delete(c); }}});
}

}  // namespace tamrel::handler
