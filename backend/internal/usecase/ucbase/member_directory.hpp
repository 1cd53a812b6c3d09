#pragma once
// Turning ids into names and names typed into spreadsheets into members, in one query
// each: the member directory of an organisation, display names of any table's rows, the
// creator of one row, and the scopes of the two stock subjects.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

struct MemberDirectoryRow {
  uint64_t ID = 0;
  std::string Code;
  std::string Name;  // trimmed
  std::string Position;
  std::string CostCenterCode;
  std::string CostCenterName;
  std::optional<uint64_t> UserID;
};

struct MemberDirectory {
  std::vector<MemberDirectoryRow> Rows;  // ascending id
  std::map<uint64_t, MemberDirectoryRow> ByID;
  // The lowest id among the members of a name; members without a name are absent.
  std::map<std::string, MemberDirectoryRow, std::less<>> ByName;
};

// The organisation's members with those ids or (trimmed) names, or all of them when
// neither is given; empty without an organisation (no query).
MemberDirectory LoadMemberDirectory(const Ctx& ctx, sql::Executor& ex,
                                    std::optional<uint64_t> org_id,
                                    const std::vector<uint64_t>& ids,
                                    const std::vector<std::string>& names);

// One text per id, in the ids' order: the row's name, else its code, else "" for an id
// not found in the organisation. `table`, `name_expr` and `code_expr` are program
// constants ("members", "name", "code").
std::vector<std::string> DisplayNamesByID(const Ctx& ctx, sql::Executor& ex, std::string_view table,
                                          std::string_view name_expr, std::string_view code_expr,
                                          uint64_t org_id, const std::vector<uint64_t>& ids);

// The creator_user_id of the row `id` of `table` (a program constant); throws
// orm::kErrRecordNotFound when there is no such row.
std::optional<uint64_t> CreatorUserID(const Ctx& ctx, sql::Executor& ex, std::string_view table,
                                      uint64_t id);

// The material-document types that move one stock subject.
struct InventorySubjectScope {
  std::string Subject;
  std::vector<std::string> InboundTypes;
  std::vector<std::string> OutboundTypes;

  // Inbound types, then outbound types.
  std::vector<std::string> DocTypes() const;
};

// "原材料" (receipt / issue) and "库存商品" (inbound / outbound), the subject trimmed.
std::optional<InventorySubjectScope> FindInventorySubject(std::string_view subject);

}  // namespace tamrel::ucbase
