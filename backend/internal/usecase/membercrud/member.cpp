/*
 * Creates, updates, reads and deletes an organisation's members and keeps the signature reserved
 * for each, which arrives with the member's data or through a sign token. Input is normalised
 * before it is compared or stored. A save that gives an identity-card number locks the
 * organisation, then reads the present holders, then writes; that order keeps two concurrent saves
 * from both finding a number free. The single and the list read both pass through MakeDTO, which
 * judges the signature by its signing time. The normalising and holder-loading helpers also serve
 * the import, so both compare numbers in one form.
 */
#include <fmt/format.h>

#include "internal/usecase/membercrud/membercrud.hpp"
#include "internal/usecase/membercrud/member_rules.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/member_directory.hpp"
#include "internal/usecase/ucbase/reference_guard.hpp"
#include "internal/utils/signature.hpp"
#include "internal/utils/signature_validity.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::membercrud {

using model::Member;

// The signature is written from the DTO and not from the member, whose own copy MakeDTO has
// emptied; in a list it is therefore empty even when signature_valid is true.
void WriteJSON(json::Writer& w, const MemberDTO& m) {
  w.BeginObject();
  orm::WriteMembers(w, Member::Schema(), &m.member);
  w.Member("signature", m.signature);
  w.Key("signature_expires_at");
  if (m.signature_expires_at) {
    w.String(orm::FormatRfc3339(*m.signature_expires_at));
  } else {
    w.Null();
  }
  w.Member("signature_valid", m.signature_valid);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ImportMembersResult& r) {
  w.BeginObject()
      .Member("imported_count", r.imported_count)
      .Member("created_count", r.created_count)
      .Member("updated_count", r.updated_count)
      .EndObject();
}

namespace {

// The category of a create or update: as given, "employee" when empty.
std::string CategoryOrDefault(std::string_view category) {
  return category.empty() ? std::string(kCategoryEmployee) : std::string(category);
}

// The 15 columns a keyword is looked for in; the category also by its label, so that
// 员工 finds employees.
const std::vector<std::string>& KeywordColumns() {
  // Built once, on the first call. The CASE puts the label in place of the stored category, so a
  // keyword is matched against 员工 and not against "employee"; other stored values are searched as
  // they are. The major and the remark are not among the columns.
  static const std::vector<std::string> cols = {
      "code", "name", "gender", "phone", "id_card", "title", "position", "cost_center_code",
      "cost_center_name", "education", "hire_date", "first_contract_date",
      "contract_expire_date", "leave_date",
      fmt::format("CASE category WHEN '{}' THEN '员工' WHEN '{}' THEN '外聘' ELSE category END",
                  kCategoryEmployee, kCategoryExternal)};
  return cols;
}

// Takes the member by value because it changes it. The validity must be worked out before the
// image is cleared, so that a list can show whether a signature is valid without carrying the
// image itself.
MemberDTO MakeDTO(Member m, signtoken::Time now, bool with_image) {
  NormalizeMemberDates(m);
  MemberDTO d;
  d.signature_valid = utils::SignatureValid(m.signature, m.signature_signed_at, now);
  d.signature_expires_at = utils::SignatureExpiresAt(m.signature_signed_at);
  if (with_image) d.signature = m.signature;
  m.signature.clear();
  d.member = std::move(m);
  return d;
}

}  // namespace

// Replaces every field listed, so an input that leaves one empty clears what was stored, the
// linked user and the remark included. The id, organisation, code and signature are not touched
// and remain the caller's task.
void ApplyMemberInput(Member& m, const MemberInput& in) {
  m.name = in.name;
  m.user_id = in.user_id;
  m.category = CategoryOrDefault(in.category);
  m.gender = in.gender;
  m.phone = in.phone;
  m.id_card = in.id_card;
  m.title = in.title;
  m.position = in.position;
  m.cost_center_code = in.cost_center_code;
  m.cost_center_name = in.cost_center_name;
  m.education = in.education;
  m.major = in.major;
  m.hire_date = in.hire_date;
  m.first_contract_date = in.first_contract_date;
  m.contract_count = in.contract_count;
  m.contract_expire_date = in.contract_expire_date;
  m.leave_date = in.leave_date;
  m.remark = in.remark;
}

namespace {

// The reserved signature of a create or update: unchanged when not given; else checked
// and stored, signed now (or cleared with its time).
void ApplyMemberSignature(Member& m, const std::optional<std::string>& signature,
                          signtoken::Time now) {
  // No value and an empty text differ: the first keeps the stored signature, the second removes
  // it. An edit of other fields must therefore leave the signature unset.
  if (!signature) return;
  utils::ValidatePNGDataURL(*signature, utils::kMaxSignatureBytes);
  m.signature = *signature;
  // Image and time change together, since expiry and validity are derived from the time; an old
  // time left behind would give an expiry to a signature that is gone.
  if (signature->empty()) {
    m.signature_signed_at.reset();
  } else {
    m.signature_signed_at = now;
  }
}

// Works on a copy and comes before locks, checks and storing, so all of them see the same form of
// the number.
MemberInput NormalizedInput(const MemberInput& in) {
  MemberInput out = in;
  out.id_card = NormalizeIDCard(in.id_card);
  NormalizeMemberInputDates(out);
  return out;
}

const char* const kDeleteHint = "请先在项目中移除该人员，或删除相关研发日志/月度人员记录后再删除。";

}  // namespace

// Drops white space anywhere in the text, not only at its ends, and raises ASCII letters to
// capitals: "12 3x" becomes "123X". Length and check digit are not tested, so a malformed number
// is kept and compared like any other.
std::string NormalizeIDCard(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t n = utils::DecodeRune(text, i, &r);
    // A byte that does not decode is copied as it is and stepped over singly; without that step
    // the loop would never get past it.
    if (n == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (!utils::IsSpaceRune(r)) {
      // Only a character of a single byte is raised to a capital; the bytes of longer characters
      // are copied unchanged.
      for (size_t k = 0; k < n; ++k) {
        char ch = text[i + k];
        out.push_back(n == 1 && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
      }
    }
    i += n;
  }
  return out;
}

// "Li" with code "A-1" gives "Li(A-1)"; if one part is blank the other stands alone without
// brackets, and two blank parts give an empty text.
std::string MemberLabel(std::string_view name, std::string_view code) {
  std::string n(utils::TrimSpace(name));
  std::string c(utils::TrimSpace(code));
  if (n.empty()) return c;
  if (c.empty()) return n;
  return n + "(" + c + ")";
}

// MakeDTO applies this to the member it is about to return, so dates stored in another form are
// shown normalised while the stored row stays as it was.
void NormalizeMemberDates(Member& m) {
  m.hire_date = ucbase::NormalizeImportDate(m.hire_date);
  m.first_contract_date = ucbase::NormalizeImportDate(m.first_contract_date);
  m.contract_expire_date = ucbase::NormalizeImportDate(m.contract_expire_date);
  m.leave_date = ucbase::NormalizeImportDate(m.leave_date);
}

void NormalizeMemberInputDates(MemberInput& in) {
  in.hire_date = ucbase::NormalizeImportDate(in.hire_date);
  in.first_contract_date = ucbase::NormalizeImportDate(in.first_contract_date);
  in.contract_expire_date = ucbase::NormalizeImportDate(in.contract_expire_date);
  in.leave_date = ucbase::NormalizeImportDate(in.leave_date);
}

// Stored numbers are normalised here in memory, so rows saved in an older spelling still match.
// One number can have several holders; they are listed by ascending id, which makes the first one,
// the one error messages name, the same on each run. Blank numbers are left out and so never
// clash.
IDCardOwners LoadIDCardOwners(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  IDCardOwners owners;
  std::vector<Member> rows = orm::From<Member>(ctx, ex)
                                 .Select("id, code, name, id_card")
                                 .Where("org_id = ?", org_id)
                                 .Order("id asc")
                                 .Find();
  for (Member& m : rows) {
    std::string key = NormalizeIDCard(m.id_card);
    if (key.empty()) continue;
    owners[key].push_back({m.id, std::move(m.code), std::move(m.name)});
  }
  return owners;
}

// Expects a number that is already normalised, because it is looked up as given among normalised
// keys. The answer holds only while the organisation's lock is held, so it belongs in the
// transaction that writes the member. Without an organisation there is no group to compare with,
// and nothing is checked.
void EnsureMemberIDCardUnused(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                              std::string_view id_card, uint64_t exclude_id) {
  if (!org_id || id_card.empty()) return;
  IDCardOwners owners = LoadIDCardOwners(ctx, ex, *org_id);
  auto it = owners.find(id_card);
  if (it == owners.end()) return;
  for (const IDCardOwner& o : it->second) {
    // The member being saved may hold the number itself. A create passes 0, as the new member has
    // no id yet.
    if (o.id == exclude_id) continue;
    throw ucbase::ValidationError(fmt::format("身份证号码[{}]已存在（成员[{}]），不能重复录入",
                                              id_card, MemberLabel(o.name, o.code)));
  }
}

namespace {

// A save that gives an identity-card number reads the organisation's numbers and then
// writes its own: such saves take the organisation's row first and so run one after the
// other, each reading what the one before it stored (the imports take the same row). On
// SQLite every write transaction runs alone anyway.
void LockIDCards(const Ctx& ctx, sql::Tx& tx, std::optional<uint64_t> org_id,
                 std::string_view id_card) {
  // Without a number there is nothing to compare, so such saves need not wait for each other.
  if (!id_card.empty()) ucbase::LockOrganization(ctx, tx, org_id);
}

}  // namespace

// Normalising the input and checking the signature need no database, so they are done once, ahead
// of the transaction; a bad image fails before any lock is taken.
model::Member MemberCrud::CreateMember(const Ctx& ctx, std::optional<uint64_t> org_id,
                                       const MemberInput& raw) {
  const MemberInput in = NormalizedInput(raw);
  Member m;
  m.org_id = org_id;
  ApplyMemberInput(m, in);
  ApplyMemberSignature(m, in.signature, orm::Now());
  // A retry repeats the whole transaction, not just the insert. The member outlives the attempts,
  // so its id is set back to 0 and a new code is drawn each time; otherwise a second attempt would
  // carry values from the failed one.
  ucbase::RetryOnDuplicate([&] {
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      LockIDCards(ctx, tx, org_id, in.id_card);
      // The code is drawn before the numbers are read: on MySQL the transaction's first read
      // fixes what every later read sees, so it must come after both locks.
      m.id = 0;
      m.code = ucbase::NextCode<Member>(ctx, tx, kCodePrefix, std::nullopt);
      EnsureMemberIDCardUnused(ctx, tx, org_id, in.id_card, 0);
      orm::Create(ctx, tx, m);
    });
  });
  return m;
}

model::Member MemberCrud::UpdateMember(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                                       const MemberInput& raw) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  const MemberInput in = NormalizedInput(raw);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Before the member's row: the imports take the organisation first, then its members.
    LockIDCards(ctx, tx, org_id, in.id_card);
    // The row is locked as it is read because Save writes the member back as a whole: a change
    // made by someone else between the read and the save would be lost.
    Member m = orm::From<Member>(ctx, tx)
                   .Where("id = ? AND org_id = ?", id, *org_id)
                   .ForUpdate()
                   .First();
    // Only a changed number is checked. A stored "12 3x" and a given "123X" count as equal, and a
    // member whose number was already held twice can still have its other fields edited.
    if (in.id_card != NormalizeIDCard(m.id_card)) {
      EnsureMemberIDCardUnused(ctx, tx, org_id, in.id_card, m.id);
    }
    ApplyMemberInput(m, in);
    ApplyMemberSignature(m, in.signature, orm::Now());
    orm::Save(ctx, tx, m);
    return m;
  });
}

MemberDTO MemberCrud::FindMember(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  Member m = orm::From<Member>(ctx, db_).Where("id = ? AND org_id = ?", id, *org_id).First();
  return MakeDTO(std::move(m), orm::Now(), true);
}

// The total is set to 0 first, so a caller without an organisation gets an empty page with a
// defined total instead of an error.
std::vector<MemberDTO> MemberCrud::FindMembers(const Ctx& ctx, std::optional<uint64_t> org_id,
                                               const ucbase::ListQuery& lq, int64_t* total) {
  *total = 0;
  if (!org_id) return {};
  auto q = orm::From<Member>(ctx, db_).Where("org_id = ?", *org_id);
  ucbase::ApplyLike(q, lq.filters, {"code", "name", "id_card"});
  ucbase::ApplyKeywordLike(q, lq.filters, KeywordColumns());
  std::vector<Member> page;
  *total = ucbase::Paginate(q, lq, "created_at desc", page);
  // One instant serves the whole page, so two signatures with the same signing time cannot be
  // judged differently.
  const signtoken::Time now = orm::Now();
  std::vector<MemberDTO> out;
  out.reserve(page.size());
  for (Member& m : page) out.push_back(MakeDTO(std::move(m), now, false));
  return out;
}

// Without an organisation or without ids it returns silently, whereas ids of which none belongs to
// the organisation end in a not-found error.
void MemberCrud::DeleteMember(const Ctx& ctx, std::optional<uint64_t> org_id,
                              const std::vector<uint64_t>& ids) {
  if (!org_id || ids.empty()) return;
  // Each source names a table and the column holding a member id. The project rows are narrowed to
  // projects of this organisation; the other two sources are matched by the member id alone.
  const std::vector<ucbase::RefSource> sources = {
      {"项目成员", "project_members", "member_id",
       {"project_id IN (SELECT id FROM projects WHERE org_id = ?)", {*org_id}}},
      {"研发日志派工", "work_log_tasks", "operator_member_id", {}},
      {"月度人员记录", "hr_monthly_records", "member_id", {}},
  };
  std::vector<std::string> files;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Only the organisation's own members: another company's id deletes nothing and
    // tells nothing of what refers to it.
    const std::vector<uint64_t> own = orm::From<Member>(ctx, tx)
                                          .Where("org_id = ? AND id IN ?", *org_id, ids)
                                          .Order("id asc")
                                          .Pluck<uint64_t>("id");
    // Foreign ids mixed with own ones are dropped without notice; only when nothing is left does
    // the call fail.
    if (own.empty()) throw Error(orm::kErrRecordNotFound);
    ucbase::References refs = ucbase::FindReferences(ctx, tx, own, sources);
    if (!refs.empty()) {
      // Names only the members something refers to, not every member asked for.
      std::vector<std::string> names = ucbase::DisplayNamesByID(
          ctx, tx, "members", "name", "code", *org_id, ucbase::BlockedIDs(refs));
      ucbase::DeleteBlockedError("研发人员", names, ucbase::AggregateRefCounts(refs), kDeleteHint);
    }
    // The reference check has to run before this, while the members are still there to be named.
    orm::From<Member>(ctx, tx).Where("id IN ? AND org_id = ?", own, *org_id).DeleteOrNotFound();
    files = DeleteMemberAttachmentsTx(ctx, tx, own, *org_id);
  });
  // Reached only if the transaction committed; an exception above leaves the files in place along
  // with their rows.
  RemoveMemberFiles(ctx, db_, files);
}

model::UserSignToken MemberCrud::IssueMemberSignatureToken(const Ctx& ctx,
                                                           std::optional<uint64_t> org_id,
                                                           uint64_t member_id,
                                                           uint64_t creator_id) {
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // The result is discarded: the read is there to fail when the member is not in this
  // organisation. Issue is handed no organisation, so this has to be settled before it.
  orm::From<Member>(ctx, db_).Select("id").Where("id = ? AND org_id = ?", member_id, *org_id).First();
  return signtoken::Issue(ctx, db_, signtoken::kTargetMember, member_id, creator_id);
}

// The token is resolved first, and the member id comes from its row rather than from the caller. A
// missing member and a failed read both end in the same invalid-token error.
SignTokenMember MemberCrud::FindMemberSignatureToken(const Ctx& ctx, std::string_view token) {
  model::UserSignToken row = signtoken::FindValid(ctx, db_, signtoken::kTargetMember, token);
  std::optional<Member> m;
  try {
    m = orm::From<Member>(ctx, db_).Select("id, name").Where("id = ?", row.target_id).FirstOptional();
  } catch (const std::exception&) {
    // A member that cannot be read cannot sign.
  }
  if (!m) throw Error(signtoken::kErrSignTokenInvalid);
  return {row.target_id, m->name};
}

SignatureInfo MemberCrud::FindMemberSignatureInfo(const Ctx& ctx, uint64_t member_id) {
  Member m = orm::From<Member>(ctx, db_)
                 .Select("signature, signature_signed_at")
                 .Where("id = ?", member_id)
                 .First();
  return signtoken::BuildSignatureInfo(std::move(m.signature), m.signature_signed_at, orm::Now());
}

// The callback writes through the transaction it is handed, so storing the signature and using up
// the token stand or fall together. It updates two columns instead of saving a loaded member, so a
// concurrent edit of other fields is not overwritten.
uint64_t MemberCrud::ConsumeMemberSignatureToken(const Ctx& ctx, std::string_view token,
                                                 std::string_view signature) {
  return signtoken::Consume(
      ctx, db_, signtoken::kTargetMember, token, signature,
      [&](sql::Tx& tx, uint64_t member_id, signtoken::Time at) {
        const int64_t n = orm::From<Member>(ctx, tx)
                              .Where("id = ?", member_id)
                              .Updates({{"signature", std::string(signature)},
                                        {"signature_signed_at", at}});
        // A member deleted after the link was issued: the link must not count as used
        // for a signature stored nowhere.
        if (n == 0) throw Error(signtoken::kErrSignTokenInvalid);
      });
}

// Tries the id first and falls back to the name if the id is absent or matches nobody. With no
// organisation the id is looked up across all of them, but a name is not, since it could belong to
// different people. Of several members with the same name the one with the lowest id is taken.
std::optional<model::Member> FindMemberForSigner(const Ctx& ctx, sql::Executor& ex,
                                                 std::optional<uint64_t> org_id,
                                                 std::string_view name,
                                                 std::optional<uint64_t> member_id) {
  if (member_id) {
    auto q = orm::From<Member>(ctx, ex).Where("id = ?", *member_id);
    if (org_id) q.Where("org_id = ?", *org_id);
    if (std::optional<Member> m = q.FirstOptional()) return m;
  }
  const std::string trimmed(utils::TrimSpace(name));
  if (!org_id || trimmed.empty()) return std::nullopt;
  // The name by its exact text, so that "lee" never signs with the reserved signature of
  // "Lee" (MySQL's collation of the column would take them for one).
  return orm::From<Member>(ctx, ex)
      .Where("org_id = ? AND " + ex.dialect().ExactText("name") + " = ?", *org_id, trimmed)
      .Order("id asc")
      .FirstOptional();
}

// Ids that match no member, or one outside the given organisation, have no entry in the result, so
// callers must not expect a name for each id. An empty list returns before a query is made.
std::map<uint64_t, std::string> FindMemberNamesByIDs(const Ctx& ctx, sql::Executor& ex,
                                                     std::optional<uint64_t> org_id,
                                                     const std::vector<uint64_t>& ids) {
  std::map<uint64_t, std::string> out;
  if (ids.empty()) return out;
  auto q = orm::From<Member>(ctx, ex).Select("id, name").Where("id IN ?", ids);
  if (org_id) q.Where("org_id = ?", *org_id);
  for (const Member& m : q.Find()) out[m.id] = std::string(utils::TrimSpace(m.name));
  return out;
}

}  // namespace tamrel::membercrud
