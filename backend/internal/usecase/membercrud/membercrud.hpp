#pragma once
// The register of R&D personnel: employees and external staff of one organisation,
// numbered MBR-YYYY-NN over all organisations, with identity-card numbers unique within
// their organisation, a reserved hand-written signature valid for 90 days (drawn in the
// form or on a phone through a one-time link), a delete guard against the records that
// name them, and the spreadsheet import.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/member.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::membercrud {

using signtoken::SignatureInfo;

inline constexpr std::string_view kCategoryEmployee = "employee";
inline constexpr std::string_view kCategoryExternal = "external";
inline constexpr std::string_view kCodePrefix = "MBR";
// Owner type of the attachments of members.
inline constexpr std::string_view kAttachmentOwner = "member";

// A member as the routes show it: the record (image hidden), then the image (only in
// the single read), its expiry and validity.
struct MemberDTO {
  model::Member member;
  std::string signature;
  std::optional<signtoken::Time> signature_expires_at;
  bool signature_valid = false;
};
void WriteJSON(json::Writer& w, const MemberDTO& m);

// The fields of a create or update.
struct MemberInput {
  std::string name;
  std::optional<uint64_t> user_id;
  std::string category;
  std::string gender;
  std::string phone;
  std::string id_card;
  std::string title;
  std::string position;
  std::string cost_center_code;
  std::string cost_center_name;
  std::string education;
  std::string major;
  std::string hire_date;
  std::string first_contract_date;
  int64_t contract_count = 0;
  std::string contract_expire_date;
  std::string leave_date;
  std::string remark;
  // None: the reserved signature stays; "": cleared; a PNG data URL: set now.
  std::optional<std::string> signature;
};

// Who signs through a member link.
struct SignTokenMember {
  uint64_t member_id = 0;
  std::string name;
};

struct ImportMembersInput {
  uint64_t OrgID = 0;
  std::string FileName;
  std::string FileBytes;
};

struct ImportMembersResult {
  int64_t imported_count = 0;
  int64_t created_count = 0;
  int64_t updated_count = 0;
};
void WriteJSON(json::Writer& w, const ImportMembersResult& r);

// Every white-space run removed, upper case: the form identity-card numbers are stored
// and compared in.
std::string NormalizeIDCard(std::string_view text);

// "name(code)", or the one of them that is not empty.
std::string MemberLabel(std::string_view name, std::string_view code);

class MemberCrud {
 public:
  explicit MemberCrud(sql::DB& db) : db_(db) {}

  // Without an organisation the member is stored without one (and its identity card is
  // not compared).
  model::Member CreateMember(const Ctx& ctx, std::optional<uint64_t> org_id, const MemberInput& in);
  // orm::kErrRecordNotFound without an organisation or for a member of another one.
  model::Member UpdateMember(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                             const MemberInput& in);
  MemberDTO FindMember(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  // Rows without the image; an empty page without an organisation.
  std::vector<MemberDTO> FindMembers(const Ctx& ctx, std::optional<uint64_t> org_id,
                                     const ucbase::ListQuery& lq, int64_t* total);
  // Refused whole (ValidationError) when any member is still referred to; ids of other
  // organisations delete nothing.
  void DeleteMember(const Ctx& ctx, std::optional<uint64_t> org_id, const std::vector<uint64_t>& ids);

  model::UserSignToken IssueMemberSignatureToken(const Ctx& ctx, std::optional<uint64_t> org_id,
                                                 uint64_t member_id, uint64_t creator_id);
  SignTokenMember FindMemberSignatureToken(const Ctx& ctx, std::string_view token);
  SignatureInfo FindMemberSignatureInfo(const Ctx& ctx, uint64_t member_id);
  uint64_t ConsumeMemberSignatureToken(const Ctx& ctx, std::string_view token,
                                       std::string_view signature);

  ImportMembersResult ImportMembers(const Ctx& ctx, const ImportMembersInput& in);

 private:
  sql::DB& db_;
};

inline MemberCrud New(sql::DB& db) { return MemberCrud(db); }

// The member who signs a work log: the one of that id (in the organisation when one is
// given), else the organisation's first member of that trimmed name, else none.
std::optional<model::Member> FindMemberForSigner(const Ctx& ctx, sql::Executor& ex,
                                                 std::optional<uint64_t> org_id,
                                                 std::string_view name,
                                                 std::optional<uint64_t> member_id);

// Member id to trimmed name for the ids found (in the organisation when one is given).
std::map<uint64_t, std::string> FindMemberNamesByIDs(const Ctx& ctx, sql::Executor& ex,
                                                     std::optional<uint64_t> org_id,
                                                     const std::vector<uint64_t>& ids);

}  // namespace tamrel::membercrud
