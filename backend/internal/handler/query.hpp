#pragma once
// The small helpers every handler shares: turning a use-case error into a reply, reading
// list parameters against a list's whitelist, reading the file of an import, sending a
// spreadsheet download, and reading numeric path parameters.
//
// A helper that answers the request returns false; its caller then returns at once.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/error.hpp"
#include "platform/http/context.hpp"
#include "platform/http/multipart.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::handler {

// ---------------------------------------------------------------------------------------
// Use-case errors

// `code` (HTTP 404; 10004 "资源不存在" unless a record type has its own) when the error
// is, or wraps, the mapper's "record not found": the record the request names does not
// exist, or not for the caller. False, and nothing answered, for any other error.
bool failNotFound(http::Context& c, const std::exception& e,
                  constants::ErrCode code = constants::kCodeNotFound);
// As failNotFound for a missing record; else 10001 with the error's full text for a
// validation error (also a wrapped one), 10008 "服务器繁忙，请稍后重试" when no turn of
// the spreadsheet budget came free, else 10005 with the error's full text.
void failUsecase(http::Context& c, const std::exception& e);
// 10001 with the error's full text when it is, or wraps, one of `known`; else as
// failUsecase.
void failMapped(http::Context& c, const std::exception& e,
                std::initializer_list<const ErrorKind*> known);

// Answers with the data `fn` gives, or its error as failUsecase.
template <typename F>
void replyWith(http::Context& c, F&& fn) {
  try {
    response::OK(c, fn());
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}
// replyWith for whole lists that can be long: the reply is written as it is encoded.
template <typename F>
void replyStreamed(http::Context& c, F&& fn) {
  try {
    response::OKStreamed(c, fn());
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}
// The list envelope of the rows `fn` gives (it stores the total), or its error as
// failUsecase.
template <typename F>
void replyList(http::Context& c, F&& fn) {
  try {
    int64_t total = 0;
    auto items = fn(&total);
    response::List(c, items, total);
  } catch (const std::exception& e) {
    failUsecase(c, e);
  }
}
// {"deleted": true} and {"ok": true}.
void replyDeleted(http::Context& c);
void replyOK(http::Context& c);

// ---------------------------------------------------------------------------------------
// Lists

// External sort key ("sort_field") to the column that goes into the order text.
using SortWhitelist = std::map<std::string, std::string, std::less<>>;

// Every column sortable under its own name.
SortWhitelist sortableColumns(std::initializer_list<std::string_view> columns);
// `base` plus alias keys that sort by other columns.
SortWhitelist withSortAliases(SortWhitelist base,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> aliases);

// How a filter's value meets its columns: as a LIKE pattern (a keyword, a "contains" or a
// prefix search), or as the whole stored text.
enum class FilterMatch { kPattern, kEqual };

// A text filter of a request: its query key, the stored columns its value is compared
// with, and the name that a refusal gives it (empty: the label of its first column). The
// value is judged as the lists compare it, without the blanks around it, and refused
// before the database sees it when it holds more characters than MaxChars (or when the
// blanks around it take more bytes than the longest value may).
//
// A pattern may hold as many characters as the widest of its columns: a long LIKE pattern
// is slow on every back end and an error on SQLite. An equality costs the database nothing
// more for a long value, and must take back any text that a list hands out; stored texts
// can be longer than their columns (SQLite bounds no text, and earlier builds let longer
// texts in), so it is bounded well above the column, at kEqualFilterFactor times it.
struct TextFilter {
  std::string key;
  const orm::TableDesc& (*table)() = nullptr;
  std::vector<std::string> columns;
  std::string label;
  FilterMatch match = FilterMatch::kPattern;

  // The most characters of the widest column (a long text column, with no size on any
  // back end, counts as kLongTextFilterChars), times kEqualFilterFactor for an equality.
  int MaxChars() const;
  std::string Label() const;
};

// What a filter compared with a long text column (a remark) may hold.
inline constexpr int kLongTextFilterChars = 1000;
// How many times its column's characters an equality filter takes.
inline constexpr int kEqualFilterFactor = 4;
// How a refusal names the keyword filter of a list (as the list pages label it).
inline constexpr std::string_view kKeywordLabel = "关键字";

template <typename T>
const orm::TableDesc& SchemaOf() {
  return T::Schema();
}
// The filter `key` compared with `columns` of the records T (named as the first of them
// unless `label` says otherwise).
template <typename T>
TextFilter ColumnFilter(std::string key, std::vector<std::string> columns, std::string label = {}) {
  return TextFilter{std::move(key), &SchemaOf<T>, std::move(columns), std::move(label),
                    FilterMatch::kPattern};
}
// The filter `key` matched by equality with `columns` of the records T.
template <typename T>
TextFilter EqualFilter(std::string key, std::vector<std::string> columns, std::string label = {}) {
  TextFilter f = ColumnFilter<T>(std::move(key), std::move(columns), std::move(label));
  f.match = FilterMatch::kEqual;
  return f;
}
// The filter "keyword" searched in `columns` of the records T.
template <typename T>
TextFilter KeywordFilter(std::vector<std::string> columns) {
  return ColumnFilter<T>("keyword", std::move(columns), std::string(kKeywordLabel));
}

// Each filter's first value, trimmed, within its bound, else 10001 "<label>不能超过 N 个字符"
// for the first one beyond it, and false.
bool checkTextFilters(http::Context& c, const std::vector<TextFilter>& filters);

// What parseList needs of one list: its table (for the tie-break on id), sort keys and
// text filters.
struct ListParams {
  std::string table;
  SortWhitelist sort;
  std::vector<TextFilter> filters;
};

// Page, page size, filters and order of a list request. Never answers: bad numbers
// become 0 (the paging treats them as its defaults) and unknown sort keys leave the
// order empty (the list's default order). `all` and `project_scope_all` are false.
ucbase::ListQuery parseList(const http::Context& c, std::string_view table,
                            const SortWhitelist& sort, const std::vector<std::string>& filters);
ucbase::ListQuery parseList(const http::Context& c, const ListParams& list);
// parseList after checkTextFilters: false, and answered, when a filter is too long.
bool readList(http::Context& c, const ListParams& list, ucbase::ListQuery* out);

// The sortable lists, fixed at start.
extern const ListParams kApprovalFlowList;
extern const ListParams kCodeRuleList;
extern const ListParams kEquipmentList;
extern const ListParams kIntangibleAssetList;
extern const ListParams kMaterialList;
extern const ListParams kMemberList;
extern const ListParams kOrganizationList;
extern const ListParams kProcessList;
extern const ListParams kProjectList;  // list, list export and form export
extern const ListParams kProjectOptionList;
extern const ListParams kRoleList;
extern const ListParams kUserList;

// ---------------------------------------------------------------------------------------
// Date ranges

// Each non-empty date must be a calendar date written YYYY-MM-DD, else 10001
// "开始日期格式不正确" or "结束日期格式不正确"; a start after the end answers 10001
// "开始日期不能晚于结束日期". Either may be empty.
bool validateDateRange(http::Context& c, std::string_view start, std::string_view end);

// ---------------------------------------------------------------------------------------
// Import uploads

// The largest import request body (the whole multipart body).
inline constexpr uint64_t kImportBodyLimit = 32u << 20;
inline constexpr std::string_view kImportTooLargeMessage = "导入文件不能超过 32MB";

struct importUpload {
  uint64_t OrgID = 0;
  uint64_t UserID = 0;      // 0 without a session user
  std::string FileName;     // the client's name without directories
  std::string Data;         // the whole file
};

// Reads the part "file" of an import request. Without a current organisation: 10003.
// A body above kImportBodyLimit: 10001 kImportTooLargeMessage. No form or no part
// "file": 10001 with `missing_message`. A read error: 10005 with its text.
bool bindImportUpload(http::Context& c, std::string_view missing_message, importUpload* out);
// The two halves of bindImportUpload, for imports that read a form field before the
// file: the form within kImportBodyLimit (no organisation check), then the organisation
// check and the part "file" of that form.
bool readImportForm(http::Context& c, std::string_view missing_message, http::MultipartForm* form);
bool takeImportFile(http::Context& c, const http::MultipartForm& form,
                    std::string_view missing_message, importUpload* out);

// The text with which the attachment upload refuses a body above its limit.
extern const std::string kAttachmentTooLargeMessage;

// ---------------------------------------------------------------------------------------
// Downloads

// The name as a percent-encoded URL path segment for "filename*=UTF-8''".
std::string EscapeDispositionName(std::string_view name);
// Today's local date as YYYYMMDD, the date part of download names.
std::string LocalDateStamp();

// A spreadsheet download: status 200, the .xlsx type and the file name.
void sendXLSX(http::Context& c, std::string_view file_name, std::string bytes);

// ---------------------------------------------------------------------------------------
// Path ids: 0 when absent, empty or not an unsigned decimal (0 matches no record).
// The database numbers records as signed 64-bit, so a decimal beyond kMaxRecordID names
// no record either and gives 0 too, never a value the back ends refuse to bind.

inline constexpr uint64_t kMaxRecordID = 9223372036854775807u;  // 2^63 - 1

// A signed decimal query value: an optional sign and digits only; anything else, or a
// value beyond 64 bits, counts as 0.
int64_t ParseQueryInt(std::string_view text);
uint64_t ParseID(std::string_view text);
uint64_t pathID(const http::Context& c);      // ":id"
uint64_t rowID(const http::Context& c);       // ":rowId"
uint64_t docID(const http::Context& c);       // ":docId"
uint64_t wlID(const http::Context& c);        // ":wlId"
uint64_t mdID(const http::Context& c);        // ":mdId"
uint64_t insID(const http::Context& c);       // ":insId"
uint64_t mdItemID(const http::Context& c);    // ":itemId"
uint64_t instanceID(const http::Context& c);  // ":instanceId"

}  // namespace tamrel::handler
