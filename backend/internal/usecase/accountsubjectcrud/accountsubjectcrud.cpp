/*
 * Numbers new child subjects, lists the subjects of a scope and inserts new ones.
 * ChildCodeSequence reads the parent and its children's codes once, keeps the largest numeric tail
 * in largest_ and raises it with each code it hands out; NextChildSubjectCode is a one-shot use of
 * it. CreateAccountSubject takes its code from the caller and does not touch the sequence.
 */
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"

#include <fmt/format.h>

#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::accountsubjectcrud {

using model::AccountSubject;

ChildCodeSequence::ChildCodeSequence(const Ctx& ctx, sql::Executor& db,
                                     std::optional<uint64_t> org_id, uint64_t parent_id) {
  std::optional<AccountSubject> parent =
      orm::From<AccountSubject>(ctx, db).Where("id = ?", parent_id).TakeOptional();
  if (!parent) throw Error("生成下级科目号失败：缺少父级科目");
  parent_code_ = parent->code;
  auto q = orm::From<AccountSubject>(ctx, db).Where("parent_id = ?", parent_id);
  rdsubject::scopeOrg(q, org_id);
  for (const std::string& code : q.Pluck<std::string>("code")) learn(code);
}

// Under parent "43010201" the code "4301020107" has the tail "07" and raises largest_ to 7, while
// "43010201AB" leaves it alone.
void ChildCodeSequence::learn(std::string_view code) {
  if (code.size() <= parent_code_.size() || !code.starts_with(parent_code_)) return;
  std::string_view tail = code.substr(parent_code_.size());
  // Tails beyond 18 digits are no sequence this numbering ever wrote.
  if (tail.size() > 18) return;
  uint64_t n = 0;
  for (char ch : tail) {
    if (ch < '0' || ch > '9') return;
    // At most 18 digits get here, so n stays below 10^18 and cannot overflow.
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (n > largest_) largest_ = n;
}

std::string ChildCodeSequence::Next() {
  std::string code = fmt::format("{}{:02d}", parent_code_, largest_ + 1);
  // Counts the new code on, so the next call moves past it although the children are not read
  // again.
  learn(code);
  return code;
}

std::string NextChildSubjectCode(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org_id,
                                 uint64_t parent_id) {
  return ChildCodeSequence(ctx, db, org_id, parent_id).Next();
}

std::vector<AccountSubject> AccountSubjectCrud::FindAccountSubjects(
    const Ctx& ctx, std::optional<uint64_t> org_id) {
  if (!org_id) return {};
  auto q = orm::From<AccountSubject>(ctx, db_).Order("code asc, id asc");
  rdsubject::scopeOrg(q, org_id);
  return q.Find();
}

AccountSubject AccountSubjectCrud::CreateAccountSubject(const Ctx& ctx,
                                                        const AccountSubjectInput& in) {
  int level = in.level > 0 ? in.level : 1;
  if (in.parent_id) {
    auto q = orm::From<AccountSubject>(ctx, db_).Where("id = ?", *in.parent_id);
    rdsubject::scopeOrg(q, in.org_id);
    // Runs even when the caller gives a level, so a parent outside the scope is refused either
    // way.
    AccountSubject parent = q.Take();  // kErrRecordNotFound outside the scope
    if (in.level <= 0) level = parent.level + 1;
  }
  AccountSubject s;
  s.org_id = in.org_id;
  s.creator_user_id = in.creator_user_id;
  s.code = in.code;
  s.name = in.name;
  s.parent_id = in.parent_id;
  s.level = level;
  orm::Create(ctx, db_, s);
  return s;
}

}  // namespace tamrel::accountsubjectcrud
