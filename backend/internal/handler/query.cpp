/*
 * Holds what the handlers share: reading of query, path and upload values, the mapping of
 * exceptions to error answers, and small fixed replies. A list request goes through readList,
 * which checks the filter lengths and then has parseList build paging, order and filters from a
 * ListParams table. The tables say for each list which columns may sort and which filters are
 * read. The readers that return bool have answered when they return false; failNotFound is the
 * reverse and has answered when it returns true. Ids all go through ParseID, where 0 stands for no
 * valid id.
 */
#include "internal/handler/query.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "internal/constants/errcode.hpp"
#include "internal/handler/upload.hpp"
#include "internal/model/approval.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/intangible_asset.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/work_budget.hpp"
#include "internal/utils/text.hpp"
#include "internal/utils/url.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {

// True means that the answer is sent and the caller must stop; false leaves the exception to the
// caller.
bool failNotFound(http::Context& c, const std::exception& e, constants::ErrCode code) {
  if (!errors::Is(e, orm::kErrRecordNotFound)) return false;
  response::Fail(c, code);
  return true;
}

// The cases are tried in order: missing record, validation error, busy server, and last the
// internal failure. Only a validation error shows its own text to the client, so such texts must
// be fit for users.
void failUsecase(http::Context& c, const std::exception& e) {
  if (failNotFound(c, e)) return;
  if (ucbase::IsValidationError(e)) {
    response::FailMsg(c, constants::kCodeInvalidParams, e.what());
    return;
  }
  if (errors::Is(e, ucbase::kErrServerBusy)) {
    response::FailMsg(c, constants::kCodeTooManyRequests, ucbase::kServerBusyMessage);
    return;
  }
  response::FailInternal(c, e);
}

void failMapped(http::Context& c, const std::exception& e,
                std::initializer_list<const ErrorKind*> known) {
  // The listed kinds are tried before the general mapping, so a listed error gets 10001 with its
  // text even if failUsecase would answer it differently. Null entries are skipped, and an empty
  // list leaves everything to failUsecase.
  for (const ErrorKind* k : known) {
    if (k != nullptr && errors::Is(e, *k)) {
      response::FailMsg(c, constants::kCodeInvalidParams, e.what());
      return;
    }
  }
  failUsecase(c, e);
}

// Each column is its own key: "code" sorts by code. Names that differ from their column are added
// by withSortAliases.
SortWhitelist sortableColumns(std::initializer_list<std::string_view> columns) {
  SortWhitelist out;
  for (std::string_view col : columns) out.emplace(std::string(col), std::string(col));
  return out;
}

SortWhitelist withSortAliases(
    SortWhitelist base,
    std::initializer_list<std::pair<std::string_view, std::string_view>> aliases) {
  // An alias replaces an entry of the same key, so it wins over the base list.
  for (const auto& [key, col] : aliases) base[std::string(key)] = std::string(col);
  return base;
}

// Text that is not wholly a number in range gives 0, never an error: "", "12a" and
// "9223372036854775808" all give 0, while "-3" gives -3.
int64_t ParseQueryInt(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is removed by hand. A second sign must be
  // refused here, or "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

namespace {

// The default stands in only for an absent key. A key sent with an empty value keeps it, so
// "page=" becomes 0 and not 1.
std::string_view QueryOr(const http::Context& c, std::string_view key, std::string_view dflt) {
  return c.HasQuery(key) ? c.Query(key) : dflt;
}

// Paging and order of a list request; the filters are the caller's.
ucbase::ListQuery pagingAndOrder(const http::Context& c, std::string_view table,
                                 const SortWhitelist& sort) {
  ucbase::ListQuery lq;
  lq.page = ParseQueryInt(QueryOr(c, "page", "1"));
  lq.page_size = ParseQueryInt(QueryOr(c, "page_size", "10"));
  std::string_view field = c.Query("sort_field");
  if (!field.empty()) {
    // A field outside the whitelist is ignored without an error. The order is built from the
    // mapped column, never from the text sent.
    auto it = sort.find(field);
    if (it != sort.end() && !it->second.empty()) {
      std::string_view dir = c.Query("sort_order");
      // Just "descend" and "desc" sort downwards; any other value, or none, sorts upwards.
      lq.order = it->second + ((dir == "descend" || dir == "desc") ? " desc" : " asc");
      // The id settles ties, so rows with equal values keep their order from page to page. Sorting
      // projects by status downwards gives "status desc, projects.id asc". Sorting by id needs no
      // second key.
      if (it->second != "id" && !table.empty()) {
        lq.order += ", ";
        lq.order += table;
        lq.order += ".id asc";
      }
    }
  }
  return lq;
}

void addFilter(const http::Context& c, const std::string& key, ucbase::ListQuery* lq) {
  std::string_view v = c.Query(key);
  // An empty value counts as no filter at all, so a filter cannot ask for rows with an empty
  // column.
  if (!v.empty()) lq->filters[key] = std::string(v);
}

}  // namespace

// The widest column sets the bound, since the value may match any of them: columns of 50 and 200
// characters give 200. A column without a bound counts as kLongTextFilterChars, and an equality
// filter gets kEqualFilterFactor times the result. A filter without columns gets 0.
int TextFilter::MaxChars() const {
  const orm::TableDesc& t = table();
  int most = 0;
  for (const std::string& name : columns) {
    const int n = t.Get(name).MaxChars();
    most = std::max(most, n > 0 ? n : kLongTextFilterChars);
  }
  return match == FilterMatch::kEqual ? kEqualFilterFactor * most : most;
}

// A label set on the filter wins; otherwise the first column lends its own. The result is empty
// when there are neither.
std::string TextFilter::Label() const {
  if (!label.empty() || columns.empty()) return label;
  return table().Get(columns.front()).label;
}

bool checkTextFilters(http::Context& c, const std::vector<TextFilter>& filters) {
  for (const TextFilter& f : filters) {
    const std::string_view sent = c.Query(f.key);
    if (sent.empty()) continue;
    const size_t most = static_cast<size_t>(f.MaxChars());
    // No character takes more than 4 bytes: bytes that are no UTF-8 count too.
    const size_t most_bytes = 4 * most;
    // The lists compare the value trimmed: the blanks around it are not counted. A list
    // that matches a pattern takes the value whole, though, so the blanks may add no
    // more than the bytes of a value at the bound.
    const std::string_view v = utils::TrimSpace(sent);
    // The byte sizes settle the clear cases without counting. With a bound of 50, a trimmed value
    // of 40 bytes fits at once, one of 201 bytes is too long, and 40 characters of 3 bytes each
    // (120 bytes) are counted and fit. The untrimmed value may then take up to 400 bytes.
    const bool fits = v.size() <= most || (v.size() <= most_bytes && orm::CharCount(v) <= most);
    if (fits && sent.size() <= 2 * most_bytes) continue;
    response::FailMsg(c, constants::kCodeInvalidParams,
                      constants::TooLongMessage(f.Label(), f.key, static_cast<int>(most)));
    return false;
  }
  return true;
}

// Takes bare filter keys, for which no bound is known, so the lengths are not checked.
ucbase::ListQuery parseList(const http::Context& c, std::string_view table,
                            const SortWhitelist& sort, const std::vector<std::string>& filters) {
  ucbase::ListQuery lq = pagingAndOrder(c, table, sort);
  for (const std::string& key : filters) addFilter(c, key, &lq);
  return lq;
}

// Copies the filters without testing their lengths; readList does that before it calls this.
ucbase::ListQuery parseList(const http::Context& c, const ListParams& list) {
  ucbase::ListQuery lq = pagingAndOrder(c, list.table, list.sort);
  for (const TextFilter& f : list.filters) addFilter(c, f.key, &lq);
  return lq;
}

// On false the output is left untouched.
bool readList(http::Context& c, const ListParams& list, ucbase::ListQuery* out) {
  if (!checkTextFilters(c, list.filters)) return false;
  *out = parseList(c, list);
  return true;
}

// Each table gives the name used for the id tie-break, the sortable columns and the filters. A
// column may be in one list and not the other: here name filters but cannot sort, so
// "sort_field=name" is ignored.
const ListParams kApprovalFlowList{
    "approval_flows", sortableColumns({"created_at", "updated_at", "code"}),
    {ColumnFilter<model::ApprovalFlow>("name", {"name"}),
     EqualFilter<model::ApprovalFlow>("doc_type", {"doc_type"})}};
// The aliases map request names to columns: "sort_field=date_format" orders by date_mode. The
// column names date_mode, seq_digits and reset_mode are not keys themselves and would be ignored.
const ListParams kCodeRuleList{
    "code_rules",
    withSortAliases(sortableColumns({"created_at", "updated_at", "biz_type", "prefix", "gen_mode",
                                     "enabled"}),
                    {{"date_format", "date_mode"},
                     {"serial_length", "seq_digits"},
                     {"reset_cycle", "reset_mode"}}),
    {ColumnFilter<model::CodeRule>("prefix", {"prefix"}),
     EqualFilter<model::CodeRule>("biz_type", {"biz_type"}),
     KeywordFilter<model::CodeRule>({"prefix", "remark", "biz_type"})}};
// The columns named in a filter give its length bound through MaxChars, so the keyword may be as
// long as the widest of its four columns allows.
const ListParams kEquipmentList{
    "equipments",
    sortableColumns({"created_at", "updated_at", "code", "name", "model", "asset_no"}),
    {ColumnFilter<model::Equipment>("code", {"code"}),
     ColumnFilter<model::Equipment>("name", {"name"}),
     KeywordFilter<model::Equipment>({"code", "name", "model", "asset_no"})}};
const ListParams kIntangibleAssetList{
    "intangible_assets",
    sortableColumns({"created_at", "updated_at", "order_number", "description", "asset_name",
                     "asset_code", "amount", "capitalization_date"}),
    {KeywordFilter<model::IntangibleAsset>({"order_number", "description", "asset_name",
                                            "asset_code"})}};
const ListParams kMaterialList{
    "materials",
    sortableColumns({"created_at", "updated_at", "code", "name", "spec", "unit", "category"}),
    {ColumnFilter<model::Material>("code", {"code"}),
     ColumnFilter<model::Material>("name", {"name"}),
     KeywordFilter<model::Material>({"code", "name", "spec", "unit", "category"})}};
const ListParams kMemberList{
    "members",
    sortableColumns({"created_at", "updated_at", "code", "name", "gender", "phone", "category",
                     "id_card", "title", "position", "cost_center_code", "cost_center_name",
                     "education", "major", "hire_date", "first_contract_date", "contract_count",
                     "contract_expire_date", "leave_date"}),
    {ColumnFilter<model::Member>("code", {"code"}), ColumnFilter<model::Member>("name", {"name"}),
     ColumnFilter<model::Member>("id_card", {"id_card"}),
     KeywordFilter<model::Member>({"code", "name", "gender", "phone", "id_card", "title",
                                   "position", "cost_center_code", "cost_center_name",
                                   "education", "hire_date", "first_contract_date",
                                   "contract_expire_date", "leave_date", "category"})}};
const ListParams kOrganizationList{"organizations",
                                   sortableColumns({"created_at", "updated_at", "code"}),
                                   {ColumnFilter<model::Organization>("name", {"name"})}};
const ListParams kProcessList{
    "processes",
    sortableColumns({"created_at", "updated_at", "code", "name", "equipment_names",
                     "base_minutes"}),
    {ColumnFilter<model::Process>("code", {"code"}), ColumnFilter<model::Process>("name", {"name"}),
     KeywordFilter<model::Process>({"code", "name"})}};
const ListParams kProjectList{"projects",
                              sortableColumns({"created_at", "updated_at", "code", "status"}),
                              {EqualFilter<model::Project>("status", {"status"}),
                               KeywordFilter<model::Project>({"code", "name"})}};
// Sorts like kProjectList but has no status filter, so a status sent with an options request is
// not picked up from this table.
const ListParams kProjectOptionList{"projects",
                                    sortableColumns({"created_at", "updated_at", "code", "status"}),
                                    {KeywordFilter<model::Project>({"code", "name"})}};
const ListParams kRoleList{"roles", sortableColumns({"created_at", "updated_at", "code"}),
                           {ColumnFilter<model::Role>("name", {"name"})}};
const ListParams kUserList{"users", sortableColumns({"created_at", "updated_at", "code"}),
                           {ColumnFilter<model::User>("name", {"name"}),
                            ColumnFilter<model::User>("account", {"account"}),
                            ColumnFilter<model::User>("code", {"code"}),
                            KeywordFilter<model::User>({"name", "account", "code"})}};

const std::string kAttachmentTooLargeMessage = fmt::format("附件不能超过 {}MB", 10);

// Either end may be empty, which leaves the range open on that side. The format of both ends is
// checked before they are compared.
bool validateDateRange(http::Context& c, std::string_view start, std::string_view end) {
  auto bad = [](std::string_view d) {
    return !d.empty() && !ucbase::IsISODate(d);
  };
  if (bad(start)) {
    response::FailMsg(c, constants::kCodeInvalidParams, "开始日期格式不正确");
    return false;
  }
  if (bad(end)) {
    response::FailMsg(c, constants::kCodeInvalidParams, "结束日期格式不正确");
    return false;
  }
  // ISO dates sort as text in time order, so a plain comparison is enough: "2024-02-01" is greater
  // than "2024-01-31". Equal dates pass as a range of one day.
  if (!start.empty() && !end.empty() && start > end) {
    response::FailMsg(c, constants::kCodeInvalidParams, "开始日期不能晚于结束日期");
    return false;
  }
  return true;
}

// The form stays with the caller, who can read its other fields besides the file that
// takeImportFile takes.
bool readImportForm(http::Context& c, std::string_view missing_message, http::MultipartForm* form) {
  return parseMultipartWithinLimit(c, kImportBodyLimit, kImportTooLargeMessage, form,
                                   missing_message);
}

bool takeImportFile(http::Context& c, const http::MultipartForm& form,
                    std::string_view missing_message, importUpload* out) {
  // The organisation must be present before anything else, because org_id is dereferenced below
  // without another test.
  if (!c.ctx().org_id) {
    response::Fail(c, constants::kCodeForbidden);
    return false;
  }
  const http::FormFile* file = form.File("file");
  if (file == nullptr) {
    response::FailMsg(c, constants::kCodeInvalidParams, missing_message);
    return false;
  }
  try {
    // The file is read whole into memory; the body limit in readImportForm bounds its size.
    out->Data = file->ReadAll();
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return false;
  }
  out->OrgID = *c.ctx().org_id;
  out->UserID = c.ctx().user_id;
  out->FileName = file->filename;
  return true;
}

bool bindImportUpload(http::Context& c, std::string_view missing_message, importUpload* out) {
  // The same test as in takeImportFile, made here before the body is read, so that a caller
  // without an organisation is refused without parsing an upload.
  if (!c.ctx().org_id) {
    response::Fail(c, constants::kCodeForbidden);
    return false;
  }
  http::MultipartForm form;
  return readImportForm(c, missing_message, &form) &&
         takeImportFile(c, form, missing_message, out);
}

std::string EscapeDispositionName(std::string_view name) { return utils::PathEscape(name); }

// The day follows the server's local time zone, for example 20240305. localtime_r fills a local
// buffer, so requests on other threads cannot overwrite it.
std::string LocalDateStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:%Y%m%d}", local);
}

void sendXLSX(http::Context& c, std::string_view file_name, std::string bytes) {
  // The filename* form carries the name as percent-encoded UTF-8, since a header cannot hold
  // Chinese characters as they are. The name must therefore be escaped before it is appended.
  c.SetHeader("Content-Disposition",
              "attachment; filename*=UTF-8''" + EscapeDispositionName(file_name));
  c.Data(200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
         std::move(bytes));
}

// Accepts digits alone: "42" gives 42, while "", "+42", "-1" and "4a" give 0. A number too large
// for 64 bits or above kMaxRecordID gives 0 as well, so callers have one value to treat as no id.
uint64_t ParseID(std::string_view s) {
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > kMaxRecordID) return 0;
  return v;
}

// These readers differ only in the path parameter, whose name must match the registered route. A
// bad value comes back as 0 and is not answered here.
uint64_t pathID(const http::Context& c) { return ParseID(c.Param("id")); }
uint64_t rowID(const http::Context& c) { return ParseID(c.Param("rowId")); }
uint64_t docID(const http::Context& c) { return ParseID(c.Param("docId")); }
uint64_t wlID(const http::Context& c) { return ParseID(c.Param("wlId")); }
uint64_t mdID(const http::Context& c) { return ParseID(c.Param("mdId")); }
uint64_t insID(const http::Context& c) { return ParseID(c.Param("insId")); }
uint64_t mdItemID(const http::Context& c) { return ParseID(c.Param("itemId")); }
uint64_t instanceID(const http::Context& c) { return ParseID(c.Param("instanceId")); }

void replyDeleted(http::Context& c) {
  response::OK(c, [](json::Writer& w) { w.BeginObject().Member("deleted", true).EndObject(); });
}

void replyOK(http::Context& c) {
  response::OK(c, [](json::Writer& w) { w.BeginObject().Member("ok", true).EndObject(); });
}

}  // namespace tamrel::handler
