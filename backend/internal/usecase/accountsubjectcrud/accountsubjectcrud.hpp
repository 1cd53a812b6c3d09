#pragma once
// The account-subject tree of an organisation: its own subjects and the system-wide
// standard ones, listed together, and new subjects under either.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/account_subject.hpp"
#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::accountsubjectcrud {

struct AccountSubjectInput {
  std::optional<uint64_t> org_id;
  std::optional<uint64_t> creator_user_id;
  std::string code;
  std::string name;
  std::optional<uint64_t> parent_id;
  int level = 0;  // 0 or less: derived from the parent (1 without one)
};

// The code of a new child of `parent_id`: the parent's code followed by the largest
// all-digit tail among the codes of its children in the organisation scope, plus one,
// with at least two digits (the first child of "43010201" is "4301020101"; after "...99"
// comes "...100", then "...101"). Error "生成下级科目号失败：缺少父级科目" when the
// parent does not exist. Shared by every writer that grows the tree by itself.
std::string NextChildSubjectCode(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org_id,
                                 uint64_t parent_id);

// NextChildSubjectCode for a transaction that adds many children to one parent, such as
// an import: the parent and its children's codes are read once, and each code handed out
// is counted on, so n new children cost one read instead of n. Every child of the parent
// that the transaction stores meanwhile must take its code from Next.
class ChildCodeSequence {
 public:
  ChildCodeSequence(const Ctx& ctx, sql::Executor& db, std::optional<uint64_t> org_id,
                    uint64_t parent_id);
  // What NextChildSubjectCode would answer once the codes handed out so far are stored.
  std::string Next();

 private:
  void learn(std::string_view code);

  std::string parent_code_;
  uint64_t largest_ = 0;
};

class AccountSubjectCrud {
 public:
  explicit AccountSubjectCrud(sql::DB& db) : db_(db) {}

  // The organisation's rows and the system-wide rows by code text; nothing without an
  // organisation.
  std::vector<model::AccountSubject> FindAccountSubjects(const Ctx& ctx,
                                                         std::optional<uint64_t> org_id);
  // Stores code and name as given. A parent outside the organisation scope fails with
  // the mapper's record-not-found error.
  model::AccountSubject CreateAccountSubject(const Ctx& ctx, const AccountSubjectInput& in);

 private:
  sql::DB& db_;
};

inline AccountSubjectCrud New(sql::DB& db) { return AccountSubjectCrud(db); }

}  // namespace tamrel::accountsubjectcrud
