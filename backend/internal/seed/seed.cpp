/*
 * Fills a database with the rows the application expects at start. SeedIfEmpty counts the users,
 * bootstraps an administrator when there are none, and then tops up the standard account subjects
 * on each run. The two steps commit in separate transactions, so a failure among the subjects
 * leaves the administrator stored, and the next start goes straight to the subjects. Failures of
 * the wrapped steps carry a short context in front of their cause.
 */
#include "internal/seed/seed.hpp"

#include <fmt/format.h>

#include <map>

#include "internal/auth/password.hpp"
#include "internal/constants/type.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::seed {
namespace {

// Runs `fn` and rethrows its failure as "<context>: <cause>".
template <typename F>
void Wrapped(std::string_view context, F&& fn) {
  // Only exceptions derived from std::exception gain the context; anything else passes through
  // unchanged.
  try {
    fn();
  } catch (const std::exception& e) {
    throw Error::Wrap(context, e);
  }
}

}  // namespace

// Built once on first use. The position of a tree matters to callers that index the result, and
// within a tree a parent must precede its children, because ensureSubjectTree resolves parents in
// a single forward pass.
const std::vector<std::vector<SubjectEntry>>& StandardSubjectTrees() {
  static const std::vector<std::vector<SubjectEntry>> trees = {
      {
          {"1001", "原材料", "", 1},
      },
      {
          {"4301", "研发支出", "", 1},
          {"430101", "资本化支出", "4301", 2},
          {"43010101", "人员人工费用", "430101", 3},
          {"43010102", "直接投入费用", "430101", 3},
          {"43010103", "折旧费用", "430101", 3},
          {"43010104", "无形资产摊销", "430101", 3},
          {"43010105", "新产品设计费等", "430101", 3},
          {"43010106", "其他相关费用", "430101", 3},
          {"43010107", "委托研发", "430101", 3},
          {"4301010701", "委托境外机构", "43010107", 4},
          {"4301010702", "委托境内机构或个人", "43010107", 4},
          {"43010108", "结转", "430101", 3},
          {"430102", "费用化支出", "4301", 2},
          {"43010201", "人员人工费用", "430102", 3},
          {"43010202", "直接投入费用", "430102", 3},
          {"43010203", "折旧费用", "430102", 3},
          {"43010204", "无形资产摊销", "430102", 3},
          {"43010205", "新产品设计费等", "430102", 3},
          {"43010206", "其他相关费用", "430102", 3},
          {"43010207", "委托研发", "430102", 3},
          {"4301020701", "委托境外机构", "43010207", 4},
          {"4301020702", "委托境内机构或个人", "43010207", 4},
          {"43010208", "结转", "430102", 3},
      },
  };
  return trees;
}

std::string formatOrgID(std::optional<uint64_t> org_id) {
  return org_id ? std::to_string(*org_id) : std::string("global");
}

void SeedIfEmpty(const Ctx& ctx, sql::DB& db, std::FILE* shown_to) {
  int64_t users = 0;
  Wrapped("count users", [&] { users = orm::From<model::User>(ctx, db).Count(); });
  // One user of any kind is enough to skip the bootstrap, even when no account is called admin.
  if (users == 0) BootstrapAdmin(ctx, db, shown_to);
  int created = EnsureStandardSubjects(ctx, db);
  if (created > 0) {
    logger::L().Info("standard subject baseline ensured", {{"subjects", created}});
  }
}

void BootstrapAdmin(const Ctx& ctx, sql::DB& db, std::FILE* shown_to) {
  const std::string password = auth::RandomPassword();
  std::string hash;
  // Hashing comes before the transaction, so a failure here leaves nothing to roll back.
  Wrapped("hash admin password", [&] { hash = auth::HashPassword(password); });

  model::User admin;
  admin.code = ucbase::GenerateCode("USR", 0);
  admin.account = std::string(kAdminAccount);
  admin.password_hash = std::move(hash);
  admin.name = std::string(kAdminName);
  admin.status = "enabled";
  admin.token_version = 0;
  admin.must_change_password = true;

  // An exception from any insert leaves the lambda and undoes the others, so no administrator is
  // stored without its role and grants.
  db.Transaction(ctx, [&](sql::Tx& tx) {
    Wrapped("create admin user", [&] { orm::Create(ctx, tx, admin); });
    model::Role role;
    role.code = ucbase::GenerateCode("ROL", 0);
    role.name = std::string(kSuperAdminRoleName);
    Wrapped("create admin role", [&] { orm::Create(ctx, tx, role); });
    for (constants::ModuleKey key : constants::AllPermissions()) {
      // A new object for each key, so that no id is carried over from the previous insert.
      model::RoleModulePermission p;
      p.role_id = role.id;
      p.module = std::string(key);
      p.enabled = true;
      Wrapped(fmt::format("create module permission {}", key), [&] { orm::Create(ctx, tx, p); });
    }
    // Both ids exist only after the two Create calls above, hence the link comes last.
    model::UserRole link{admin.id, role.id};
    Wrapped("link admin user to role", [&] { orm::Create(ctx, tx, link); });
  });

  // Shown once, only after the administrator is stored: a password printed for a
  // bootstrap that then rolled back would name an account that does not exist. It is
  // never logged as a JSON entry nor kept anywhere in the clear.
  std::FILE* out = shown_to != nullptr ? shown_to : stderr;
  std::fprintf(out,
               "initial administrator account: %s password: %s (it must be changed at the "
               "first login)\n",
               admin.account.c_str(), password.c_str());
  // A redirected stream may be fully buffered; the flush pushes the line out now instead of at
  // exit.
  std::fflush(out);
}

int EnsureStandardSubjects(const Ctx& ctx, sql::DB& db) {
  // One transaction spans the trees: an error in the 4301 tree also undoes a newly created 1001.
  return db.Transaction(ctx, [&](sql::Tx& tx) {
    int created = 0;
    for (const auto& tree : StandardSubjectTrees()) {
      created += ensureSubjectTree(ctx, tx, std::nullopt, tree);
    }
    return created;
  });
}

// Reads the scope's subjects once, then walks the entries with a map from code to id. Since each
// created row joins the map, a whole branch can be built in one pass. With 4301 stored under id 7
// and nothing else, 4301 is skipped, 430101 is created with parent 7, and 43010101 takes the new
// id of 430101.
int ensureSubjectTree(const Ctx& ctx, sql::Executor& tx, std::optional<uint64_t> org_id,
                      const std::vector<SubjectEntry>& entries) {
  std::vector<model::AccountSubject> existing;
  Wrapped(fmt::format("load subjects of org {}", formatOrgID(org_id)), [&] {
    auto q = orm::From<model::AccountSubject>(ctx, tx).Select("id, org_id, code, parent_id, level");
    if (org_id) {
      q.Where("org_id = ?", *org_id);
    } else {
      // In SQL a comparison with NULL is never true, so the global scope needs its own condition.
      q.Where("org_id IS NULL");
    }
    // Ordering by id makes the row with the highest id win when a code occurs twice.
    existing = q.Order("id").Find();
  });
  // By code; of two rows with one code the later one read wins.
  std::map<std::string, uint64_t, std::less<>> by_code;
  for (const auto& s : existing) by_code[s.code] = s.id;

  int created = 0;
  for (const SubjectEntry& e : entries) {
    // The code alone decides; a stored subject with another name or level is left as it is.
    if (by_code.find(e.code) != by_code.end()) continue;
    model::AccountSubject s;
    s.org_id = org_id;
    s.code = std::string(e.code);
    s.name = std::string(e.name);
    s.level = e.level;
    if (!e.parent_code.empty()) {
      auto parent = by_code.find(e.parent_code);
      if (parent == by_code.end()) {
        // Leaves through the caller's transaction, which drops the entries already created for
        // this tree.
        throw Error(fmt::format("standard subject {}: parent {} not found in the same tree", e.code,
                                e.parent_code));
      }
      s.parent_id = parent->second;
    }
    Wrapped(fmt::format("create standard subject {}", e.code), [&] { orm::Create(ctx, tx, s); });
    // Create has filled in the id by now; without this line the children of a new subject would
    // find no parent.
    by_code[s.code] = s.id;
    ++created;
  }
  return created;
}

}  // namespace tamrel::seed
