#pragma once
// The rules that the member forms and the member import share.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/member.hpp"
#include "internal/usecase/membercrud/membercrud.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::membercrud {

// The four dates in YYYY-MM-DD where they read as dates (spreadsheet day numbers
// included); other texts trimmed as given.
void NormalizeMemberDates(model::Member& m);
void NormalizeMemberInputDates(MemberInput& in);

// Every field of a create or update from the input (the category "employee" when
// empty); code, organisation and the reserved signature stay.
void ApplyMemberInput(model::Member& m, const MemberInput& in);

struct IDCardOwner {
  uint64_t id = 0;
  std::string code;
  std::string name;
};
// Normalised identity-card number to the members holding it, ascending id; empty
// numbers left out.
using IDCardOwners = std::map<std::string, std::vector<IDCardOwner>, std::less<>>;
IDCardOwners LoadIDCardOwners(const Ctx& ctx, sql::Executor& ex, uint64_t org_id);

// ValidationError "身份证号码[%s]已存在（成员[%s]），不能重复录入" when a member of the
// organisation other than `exclude_id` holds the normalised number. Nothing to check
// without an organisation or a number.
void EnsureMemberIDCardUnused(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                              std::string_view id_card, uint64_t exclude_id);

// Deletes the attachment rows of the members inside the delete's transaction; gives
// their file addresses.
std::vector<std::string> DeleteMemberAttachmentsTx(const Ctx& ctx, sql::Tx& tx,
                                                   const std::vector<uint64_t>& ids,
                                                   uint64_t org_id);
// After the commit: removes the files no archive document refers to; a failure is only
// logged.
void RemoveMemberFiles(const Ctx& ctx, sql::DB& db, const std::vector<std::string>& files);

}  // namespace tamrel::membercrud
