// The account subjects of the materials on stock documents: raw materials under 原材料
// (rule code 1403, normally the system subject 1001), stock goods under 库存商品 (1405).
#include <set>

#include "internal/model/account_subject.hpp"
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"
#include "internal/usecase/materialdoccrud/materialdoccrud.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::materialdoccrud {

namespace {

using model::AccountSubject;

struct SubjectRule {
  std::string code, name;
};

std::optional<SubjectRule> subjectRule(std::string_view doc_type) {
  if (doc_type == kDocReceipt || doc_type == kDocIssue) return SubjectRule{"1403", "原材料"};
  if (doc_type == kDocInbound || doc_type == kDocOutbound) return SubjectRule{"1405", "库存商品"};
  return std::nullopt;
}

bool hasOrg(std::optional<uint64_t> org_id) { return org_id && *org_id != 0; }

// The root subject of a rule, by its code or by its name, each by its exact text.
orm::Cond rootCond(const sql::Executor& ex, const SubjectRule& rule) {
  return orm::Cond("(code = ? OR " + ex.dialect().ExactText("name") + " = ?)",
                   {rule.code, rule.name});
}

AccountSubject findOrCreateRoot(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                std::optional<uint64_t> creator_user_id, const SubjectRule& rule) {
  if (auto own = orm::From<AccountSubject>(ctx, ex)
                     .Where("org_id = ?", org_id)
                     .Where(rootCond(ex, rule))
                     .FirstOptional()) {
    return *own;
  }
  // Raw materials hang under the standard tree's 原材料 (1001); stock goods never look
  // at the system subjects.
  if (rule.name == "原材料") {
    if (auto sys = orm::From<AccountSubject>(ctx, ex)
                       .Where("org_id IS NULL")
                       .Where(rootCond(ex, rule))
                       .FirstOptional()) {
      return *sys;
    }
  }
  AccountSubject s;
  s.org_id = org_id;
  s.creator_user_id = creator_user_id;
  s.code = rule.code;
  s.name = rule.name;
  s.level = 1;
  orm::Create(ctx, ex, s);
  return s;
}

const AccountSubject& rootSubject(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                                  std::optional<uint64_t> creator_user_id, const SubjectRule& rule,
                                  MaterialSubjectCache& cache) {
  auto it = cache.roots.find(rule.code);
  if (it == cache.roots.end()) {
    it = cache.roots.emplace(rule.code, findOrCreateRoot(ctx, ex, org_id, creator_user_id, rule))
             .first;
  }
  return it->second;
}

// A new subject that a root lookup would find ahead of the system's root (the
// organisation's own come first) makes the roots be looked up again.
void forgetRootsFoundBy(const AccountSubject& s, MaterialSubjectCache& cache) {
  for (std::string_view type : {kDocReceipt, kDocInbound}) {
    auto rule = subjectRule(type);
    if (s.code == rule->code || s.name == rule->name) cache.roots.clear();
  }
}

void ensureChildSubjectNode(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                            std::optional<uint64_t> creator_user_id, std::string_view label,
                            const AccountSubject& parent, MaterialSubjectCache& cache) {
  const std::string name(utils::TrimSpace(label));
  if (name.empty()) return;
  // Subjects are never deleted here, so a child once found or made stays.
  if (!cache.children.emplace(parent.id, name).second) return;
  // The child of exactly the material's name: "steel" gets its own beside "Steel" on
  // every back end, as the ledger tells the two apart.
  auto q = orm::From<AccountSubject>(ctx, ex)
               .Where(ex.dialect().ExactText("name") + " = ? AND parent_id = ?", name, parent.id)
               .Order("CASE WHEN org_id IS NULL THEN 1 ELSE 0 END")
               .Order("id asc");
  rdsubject::scopeOrg(q, org_id);
  if (q.TakeOptional()) return;
  AccountSubject s;
  s.org_id = org_id;
  s.creator_user_id = creator_user_id;
  // The largest all-digit tail counts, so that a parent's hundredth material gets
  // <parent>100 instead of a code that an earlier child already holds.
  s.code = cache.codes.try_emplace(parent.id, ctx, ex, org_id, parent.id).first->second.Next();
  s.name = name;
  s.parent_id = parent.id;
  s.level = parent.level + 1;
  orm::Create(ctx, ex, s);
  forgetRootsFoundBy(s, cache);
}

}  // namespace

void ensureDocTypeSubjectNode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                              std::optional<uint64_t> creator_user_id, std::string_view doc_type,
                              MaterialSubjectCache* subjects) {
  auto rule = subjectRule(doc_type);
  if (!rule || !hasOrg(org_id)) return;
  MaterialSubjectCache own;
  rootSubject(ctx, ex, *org_id, creator_user_id, *rule, subjects ? *subjects : own);
}

void ensureMaterialSubjects(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                            std::optional<uint64_t> creator_user_id, std::string_view doc_type,
                            const std::vector<ItemInput>& items, MaterialSubjectCache* subjects) {
  auto rule = subjectRule(doc_type);
  if (!rule || !hasOrg(org_id)) return;
  MaterialSubjectCache own;
  MaterialSubjectCache& cache = subjects ? *subjects : own;
  // A copy: a child the loop makes may send the cache's roots away.
  const AccountSubject root = rootSubject(ctx, ex, *org_id, creator_user_id, *rule, cache);
  std::set<std::string> done;
  for (const auto& it : items) {
    std::string label(
        utils::TrimSpace(it.material_name.empty() ? it.material_code : it.material_name));
    if (label.empty() || !done.insert(label).second) continue;
    ensureChildSubjectNode(ctx, ex, *org_id, creator_user_id, label, root, cache);
  }
}

void ensureDocItemSubjects(const Ctx& ctx, sql::Executor& ex, const MaterialDoc& doc) {
  std::vector<ItemInput> items;
  for (const auto& it : orm::From<MaterialDocItem>(ctx, ex)
                            .Where("doc_id = ?", doc.id)
                            .Order("seq asc")
                            .Order("id asc")
                            .Find()) {
    ItemInput in;
    in.material_code = it.material_code;
    in.material_name = it.material_name;
    items.push_back(std::move(in));
  }
  ensureMaterialSubjects(ctx, ex, doc.org_id, doc.creator_user_id, doc.doc_type, items);
}

}  // namespace tamrel::materialdoccrud
