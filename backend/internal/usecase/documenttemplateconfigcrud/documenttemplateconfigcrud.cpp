/*
 * Serves and maintains a company's .docx templates, merging the files built into the program with
 * the rows and bytes kept in the database. Reads by list or by key call seedBuiltins, so a
 * company's rows appear without a setup step, while lookups by row id expect the row to exist.
 * File bytes go through templateContent, which prefers the stored content and falls back to the
 * embedded file for an unreplaced built-in. The source and overridden columns steer this: they
 * decide whether a refresh may touch a row, where its bytes come from and whether it can be
 * deleted. Enablement lives in a separate table and is tied to templates by key.
 */
#include "internal/usecase/documenttemplateconfigcrud/documenttemplateconfigcrud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/model/identity.hpp"
#include "internal/onlyoffice/templates.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/random.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::documenttemplateconfigcrud {

using model::DocumentTemplate;
using model::OrgDocumentTemplate;

namespace {

// These words are stored in the source column and compared on later reads, so changing one would
// leave existing rows unrecognised.
constexpr std::string_view kSourceBuiltin = "builtin";
constexpr std::string_view kSourceUploaded = "uploaded";

// The first `n` characters of `s`; a byte that begins no valid UTF-8 sequence counts as
// one character, so a cut never splits a valid one.
std::string CutRunes(std::string_view s, size_t n) {
  // The index counts bytes while the loop counts characters: "报告x" cut to 2 stops at byte 6,
  // because each Han character takes three bytes.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t r = 0;
    size_t len = utils::DecodeRune(s, i, &r);
    // The index must advance even when nothing decodes, or the same byte would use up the
    // remaining count.
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

// User 0 means nobody, so created_by is left without a value instead of pointing at a user 0.
std::optional<uint64_t> UserOrNone(uint64_t user_id) {
  return user_id == 0 ? std::nullopt : std::optional<uint64_t>(user_id);
}

// Runs before the callers write. Id 0 is refused without a query, any other id must match a row.
void EnsureOrg(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  if (org_id == 0 || orm::From<model::Organization>(ctx, ex).Where("id = ?", org_id).Count() == 0) {
    throw Error(kErrOrgNotFound);
  }
}

// The columns the seeding compares; the file bytes and the remark stay in the database.
constexpr const char* kSeedColumns =
    "id, org_id, template_key, group_name, category, name, source, overridden, size_bytes";

}  // namespace

// ---------------------------------------------------------------------------------------
// Categories

void WriteJSON(json::Writer& w, const Category& c) {
  w.BeginObject().Member("key", c.key).Member("label", c.label).Member("group", c.group).EndObject();
}

const std::vector<Category>& Categories() {
  // Built once on the first call, so the returned reference stays valid. Three entries share the
  // label "其他文件"; only their keys tell them apart, which is why lookups and stored rows use the
  // key.
  static const std::vector<Category> all = {
      {"立项报告", "立项报告", "立项管理"},     {"会议纪要", "会议纪要", "立项管理"},
      {"查新报告", "查新报告", "立项管理"},     {"其他文件", "其他文件", "立项管理"},
      {"检测测试报告", "检测测试报告", "实施管理"}, {"采销合同", "采销合同", "实施管理"},
      {"项目变更", "项目变更", "实施管理"},     {"阶段性小结", "阶段性小结", "实施管理"},
      {"实施其他文件", "其他文件", "实施管理"}, {"验收申请", "验收申请", "项目验收"},
      {"验收报告", "验收报告", "项目验收"},     {"项目成果", "项目成果", "项目验收"},
      {"验收其他文件", "其他文件", "项目验收"},
  };
  return all;
}

std::optional<Category> FindCategory(std::string_view key) {
  std::string_view k = utils::TrimSpace(key);
  // The whole key must match: "立项" does not find "立项报告".
  for (const Category& c : Categories()) {
    if (c.key == k) return c;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Built-in templates

// The files the document service carries, in its fixed order.
const std::vector<BuiltinTemplate>& BuiltinTemplates() { return onlyoffice::BuiltinTemplates(); }

// The key is compared as given, without trimming, and the result points into the shared list, so
// the caller does not own it.
const BuiltinTemplate* FindBuiltin(std::string_view key) {
  for (const BuiltinTemplate& t : BuiltinTemplates()) {
    if (t.key == key) return &t;
  }
  return nullptr;
}

std::string_view BlankDocx() { return onlyoffice::BlankDocx(); }

// ---------------------------------------------------------------------------------------
// Records

void WriteMembers(json::Writer& w, const Template& t) {
  // Expects the object to be open already, so that a caller can put members of its own beside
  // these.
  w.Member("id", t.id)
      .Member("key", t.key)
      .Member("group", t.group)
      .Member("category", t.category)
      .Member("name", t.name)
      .Member("remark", t.remark)
      .Member("source", t.source)
      .Member("overridden", t.overridden);
  if (t.size_bytes != 0) w.Member("size_bytes", t.size_bytes);
  w.Member("created_at", orm::FormatRfc3339(t.created_at));
}

void WriteJSON(json::Writer& w, const Template& t) {
  w.BeginObject();
  WriteMembers(w, t);
  w.EndObject();
}

Template templateFromRow(const DocumentTemplate& row) {
  Template t;
  t.id = row.id;
  t.key = row.template_key;
  std::optional<Category> cat = FindCategory(row.category);
  // The category table wins over the stored group: a row with category "项目变更" and group "立项管理" is
  // shown under "实施管理". The stored group is used only for a category the table does not know.
  t.group = cat ? cat->group : row.group_name;
  t.category = row.category;
  t.name = row.name;
  t.remark = row.remark;
  t.source = row.source.empty() ? std::string(kSourceUploaded) : row.source;
  t.overridden = row.overridden;
  t.size_bytes = row.size_bytes;
  t.created_at = row.created_at;
  return t;
}

bool IsValidTemplateFile(std::string_view data) {
  // Both limits are inclusive: 20971520 bytes pass, one more does not. Only the length and the
  // first four bytes are looked at; the archive is not opened.
  return data.size() >= 4 && static_cast<int64_t>(data.size()) <= kMaxTemplateBytes &&
         data.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

std::string normalizeTemplateName(std::string_view name) {
  // Trimming comes first, so leading blanks do not use up the 80 characters.
  std::string out = CutRunes(utils::TrimSpace(name), 80);
  return out.empty() ? "未命名模板" : out;
}

std::string normalizeRemark(std::string_view remark) {
  return CutRunes(utils::TrimSpace(remark), 255);
}

// ---------------------------------------------------------------------------------------
// Seeding

void UseCase::seedBuiltins(const Ctx& ctx, uint64_t org_id, bool refresh) {
  if (org_id == 0) return;
  const std::vector<BuiltinTemplate>& builtins = BuiltinTemplates();
  if (builtins.empty()) return;
  std::vector<std::string> keys;
  for (const BuiltinTemplate& b : builtins) keys.push_back(b.key);
  // One query fetches the rows for all built-in keys. Uploads have other keys and are never seen
  // by the seeding.
  std::vector<DocumentTemplate> rows = orm::From<DocumentTemplate>(ctx, db_)
                                           .Select(kSeedColumns)
                                           .Where("org_id = ? AND template_key IN ?", org_id, keys)
                                           .Find();
  // The map points into rows, which must therefore stay unchanged until the loop below has ended.
  std::map<std::string, const DocumentTemplate*, std::less<>> by_key;
  for (const DocumentTemplate& r : rows) by_key.emplace(r.template_key, &r);

  for (const BuiltinTemplate& b : builtins) {
    std::optional<Category> cat = FindCategory(b.category);
    // The same rule as in templateFromRow: the category decides the group, and the built-in's own
    // folder is only the fallback.
    const std::string group = cat ? cat->group : b.group;
    auto it = by_key.find(b.key);
    const DocumentTemplate* r = it == by_key.end() ? nullptr : it->second;
    // Three cases enter this block: no row yet, a row without a size, and, on refresh, a row the
    // company has not replaced. A replaced row with a size passes it by, so its name and category
    // survive a refresh.
    if (r == nullptr || r->size_bytes < 1 || (refresh && !r->overridden)) {
      // Checked before any write for this template, since a row of size 0 would be hidden by
      // Library.
      if (b.data.empty()) throw Error(fmt::format("builtin document template \"{}\" is empty", b.key));
      const auto size = static_cast<int64_t>(b.data.size());
      if (r != nullptr) {
        // Only columns that differ are collected, so a refresh over rows that are already current
        // reads but does not write.
        orm::Assignments set;
        // The size of a replaced row describes the company's file, not the embedded one.
        if (r->size_bytes != size && !r->overridden) set.emplace_back("size_bytes", size);
        if (r->source != kSourceBuiltin) set.emplace_back("source", std::string(kSourceBuiltin));
        if (refresh) {
          if (r->name != b.name) set.emplace_back("name", b.name);
          if (r->category != b.category) set.emplace_back("category", b.category);
          if (r->group_name != group) set.emplace_back("group_name", group);
        } else if (r->group_name.empty()) {
          // Without refresh an existing name, category and non-empty group are left as they are.
          set.emplace_back("group_name", group);
        }
        if (!set.empty()) orm::From<DocumentTemplate>(ctx, db_).Where("id = ?", r->id).Updates(set);
        continue;
      }
      // The new row carries the size but no bytes; templateContent takes those from the embedded
      // file. No creator is set, because no user asked for the row.
      DocumentTemplate created;
      created.org_id = org_id;
      created.template_key = b.key;
      created.group_name = group;
      created.category = b.category;
      created.name = b.name;
      created.source = std::string(kSourceBuiltin);
      created.size_bytes = size;
      // The select above and this insert are separate statements, so two first reads can both find
      // the key missing. The loser's unique violation is expected; any other error goes on to the
      // caller.
      try {
        orm::Create(ctx, db_, created);
      } catch (const std::exception& e) {
        // Another request seeded the same company at the same time: its row stands.
        if (!sql::IsUniqueViolation(e)) throw;
      }
      continue;
    }
    // templateContent falls back to the embedded file only when the source says built-in, so a
    // blank source has to be filled in.
    if (r->source.empty()) {
      orm::From<DocumentTemplate>(ctx, db_)
          .Where("id = ?", r->id)
          .Updates({{"source", std::string(kSourceBuiltin)}});
    }
  }
}

void EnsureBuiltinTemplates(const Ctx& ctx, sql::DB& db) {
  // A built-in that the company never replaced is served from the program's file, so a
  // stored copy would only go stale.
  orm::From<DocumentTemplate>(ctx, db)
      .Where("source = ? AND overridden = ? AND content IS NOT NULL", std::string(kSourceBuiltin), false)
      .Updates({{"content", sql::Value()}}, false);
  std::vector<uint64_t> orgs =
      orm::From<model::Organization>(ctx, db).Order("id asc").Pluck<uint64_t>("id");
  UseCase uc(db);
  // Refresh lets stored rows follow a changed built-in list. Library and ReadTemplate pass false,
  // so ordinary reads do not rename anything.
  for (uint64_t org : orgs) uc.seedBuiltins(ctx, org, true);
}

// ---------------------------------------------------------------------------------------
// Reads

std::vector<Template> UseCase::Library(const Ctx& ctx, uint64_t org_id) {
  if (org_id == 0) return {};
  // Must come before the query, or a company's first read would miss the built-ins.
  seedBuiltins(ctx, org_id, false);
  std::vector<DocumentTemplate> rows = orm::From<DocumentTemplate>(ctx, db_)
                                           .Where("org_id = ? AND size_bytes > 0", org_id)
                                           .Order("created_at asc, id asc")
                                           .Find();
  std::vector<Template> out;
  out.reserve(rows.size());
  for (const DocumentTemplate& r : rows) out.push_back(templateFromRow(r));
  // Strings compare byte by byte, so the groups come out as 实施管理, 立项管理, 项目验收, which is not the
  // stage order of Categories(). Records that compare equal keep the query's order by creation
  // time and id, because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const Template& a, const Template& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.category != b.category) return a.category < b.category;
    if (a.name != b.name) return a.name < b.name;
    const bool a_builtin = a.source == kSourceBuiltin;
    const bool b_builtin = b.source == kSourceBuiltin;
    // Tested apart from the plain comparison below, so that built-ins lead even over a stored
    // source that would sort before "builtin".
    if (a_builtin != b_builtin) return a_builtin;
    if (a.source != b.source) return a.source < b.source;  // a strict order for any stored value
    return a.key < b.key;
  });
  return out;
}

std::set<std::string> UseCase::EnabledKeys(const Ctx& ctx, uint64_t org_id) {
  if (org_id == 0) return {};
  // The keys come back as stored and may name templates that are not in the library, since Replace
  // does not check them.
  std::vector<std::string> keys = orm::From<OrgDocumentTemplate>(ctx, db_)
                                      .Where("org_id = ?", org_id)
                                      .Pluck<std::string>("template_key");
  return {keys.begin(), keys.end()};
}

std::vector<Template> UseCase::EnabledTemplates(const Ctx& ctx, uint64_t org_id,
                                                std::string_view category) {
  if (org_id == 0) return {};
  const std::string_view want = utils::TrimSpace(category);
  const std::set<std::string> enabled = EnabledKeys(ctx, org_id);
  std::vector<Template> out;
  // Walking the library gives the result its order and drops enabled keys that have no library
  // record. The loop keeps the returned vector alive, so its records can be moved out.
  for (Template& t : Library(ctx, org_id)) {
    if (!enabled.count(t.key)) continue;
    if (!want.empty() && t.category != want) continue;
    out.push_back(std::move(t));
  }
  return out;
}

DocumentTemplate UseCase::findRow(const Ctx& ctx, uint64_t org_id, uint64_t id) {
  // The company is part of the filter, so another company's id gets the same refusal as an id that
  // does not exist.
  std::optional<DocumentTemplate> row = orm::From<DocumentTemplate>(ctx, db_)
                                            .Where("org_id = ? AND id = ?", org_id, id)
                                            .TakeOptional();
  if (!row) throw Error(kErrTemplateNotFound);
  return std::move(*row);
}

std::string UseCase::templateContent(const Ctx& ctx, const DocumentTemplate& row) {
  std::vector<std::optional<sql::Blob>> content = orm::From<DocumentTemplate>(ctx, db_)
                                                      .Where("id = ?", row.id)
                                                      .Pluck<std::optional<sql::Blob>>("content");
  // Three things fall through here: no row, a null content and an empty one. Stored bytes win even
  // for a built-in that was never replaced, which is why start-up clears such copies.
  if (!content.empty() && content.front() && !content.front()->bytes.empty()) {
    return std::move(content.front()->bytes);
  }
  // A replaced row does not fall back: if its bytes are gone the call refuses instead of handing
  // out the embedded file as the company's own.
  if (row.source == kSourceBuiltin && !row.overridden) {
    if (const BuiltinTemplate* b = FindBuiltin(row.template_key); b && !b->data.empty()) {
      return std::string(b->data);
    }
  }
  throw Error(kErrTemplateNotFound);
}

std::string UseCase::ReadTemplate(const Ctx& ctx, uint64_t org_id, std::string_view key) {
  const std::string k(utils::TrimSpace(key));
  // Has to precede the company check, because the blank document is also given out for company 0.
  if (k.empty()) return std::string(BlankDocx());
  if (org_id == 0) throw Error(kErrTemplateNotFound);
  auto find = [&] {
    return orm::From<DocumentTemplate>(ctx, db_)
        .Where("org_id = ? AND template_key = ?", org_id, k)
        .TakeOptional();
  };
  std::optional<DocumentTemplate> row = find();
  if (!row) {
    // Seeds only on a miss, so a known key costs no seeding, and a built-in can be read before the
    // library was ever listed. An unknown key also takes this path and is refused after the second
    // lookup.
    seedBuiltins(ctx, org_id, false);
    row = find();
  }
  if (!row) throw Error(kErrTemplateNotFound);
  return templateContent(ctx, *row);
}

std::pair<std::string, std::string> UseCase::File(const Ctx& ctx, uint64_t org_id, uint64_t id) {
  DocumentTemplate row = findRow(ctx, org_id, id);
  std::string bytes = templateContent(ctx, row);
  std::string name = row.name;
  const std::string lower = utils::LowerASCII(name);
  // The length test keeps size() - 5 from wrapping around on short names. The lower-case copy
  // serves only the comparison: "会议.DOCX" stays as it is, "项目立项书" becomes "项目立项书.docx".
  if (lower.size() < 5 || lower.compare(lower.size() - 5, 5, ".docx") != 0) name += ".docx";
  return {std::move(name), std::move(bytes)};
}

// ---------------------------------------------------------------------------------------
// Writes

void UseCase::Replace(const Ctx& ctx, uint64_t org_id, uint64_t user_id,
                      const std::vector<std::string>& keys) {
  EnsureOrg(ctx, db_, org_id);
  std::vector<std::string> wanted;
  for (const std::string& raw : keys) {
    std::string k(utils::TrimSpace(raw));
    // All keys are checked before the transaction opens, so one blank key leaves the enabled set
    // as it was.
    if (k.empty()) throw Error(kErrTemplateNotFound);
    if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) wanted.push_back(std::move(k));
  }
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The old set goes first and the new one follows in the same transaction, so a failed insert
    // does not leave the company with nothing enabled.
    orm::From<OrgDocumentTemplate>(ctx, tx).Where("org_id = ?", org_id).Delete();
    // An empty list ends here, which disables every template.
    if (wanted.empty()) return;
    std::vector<OrgDocumentTemplate> rows;
    rows.reserve(wanted.size());
    for (const std::string& k : wanted) {
      OrgDocumentTemplate r;
      r.org_id = org_id;
      r.template_key = k;
      r.created_by = UserOrNone(user_id);
      rows.push_back(std::move(r));
    }
    orm::CreateBatch(ctx, tx, rows);
  });
}

Template UseCase::Upload(const Ctx& ctx, uint64_t org_id, const UploadInput& in) {
  EnsureOrg(ctx, db_, org_id);
  std::optional<Category> cat = FindCategory(in.Category);
  if (!cat) throw Error(kErrCategoryNotFound);
  if (!IsValidTemplateFile(in.Data)) throw Error(kErrInvalidTemplateFile);
  DocumentTemplate row;
  row.org_id = org_id;
  // The prefix keeps uploads apart from built-in keys, which are folder paths, and the random part
  // keeps them apart from each other.
  row.template_key = "uploaded:" + crypto::RandomUUID();
  row.group_name = cat->group;
  // The key from the table is stored, not the caller's text, so surrounding blanks do not reach
  // the column.
  row.category = cat->key;
  row.name = normalizeTemplateName(in.Name);
  row.remark = normalizeRemark(in.Remark);
  row.source = std::string(kSourceUploaded);
  row.overridden = false;
  row.size_bytes = static_cast<int64_t>(in.Data.size());
  row.created_by = UserOrNone(in.UserID);
  // The bytes are written by a second statement that needs the id set by the first. Outside a
  // transaction a failure between them would leave a row with a size but no file, which
  // templateContent refuses.
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    orm::Create(ctx, tx, row);
    orm::From<DocumentTemplate>(ctx, tx)
        .Where("id = ?", row.id)
        .Updates({{"content", sql::Blob{in.Data}}}, false);
  });
  return templateFromRow(row);
}

Template UseCase::ReplaceFile(const Ctx& ctx, uint64_t org_id, uint64_t id, const std::string& data) {
  if (!IsValidTemplateFile(data)) throw Error(kErrInvalidTemplateFile);
  DocumentTemplate row = findRow(ctx, org_id, id);
  const auto size = static_cast<int64_t>(data.size());
  // The three columns change in one statement because they belong together: overridden stops both
  // the fallback to the embedded file and the size reset by seedBuiltins. The source is untouched,
  // so a replaced built-in still cannot be deleted.
  orm::From<DocumentTemplate>(ctx, db_)
      .Where("id = ?", row.id)
      .Updates({{"content", sql::Blob{data}}, {"size_bytes", size}, {"overridden", true}});
  row.size_bytes = size;
  row.overridden = true;
  return templateFromRow(row);
}

Template UseCase::UpdateRemark(const Ctx& ctx, uint64_t org_id, uint64_t id, std::string_view remark) {
  DocumentTemplate row = findRow(ctx, org_id, id);
  row.remark = normalizeRemark(remark);
  orm::From<DocumentTemplate>(ctx, db_).Where("id = ?", row.id).Updates({{"remark", row.remark}});
  return templateFromRow(row);
}

Template UseCase::Delete(const Ctx& ctx, uint64_t org_id, uint64_t id) {
  DocumentTemplate row = findRow(ctx, org_id, id);
  if (row.source != kSourceUploaded) throw Error(kErrBuiltinTemplateUndeletable);
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The key is enough to find the enablement rows, since Upload makes it from a random UUID.
    orm::From<OrgDocumentTemplate>(ctx, tx).Where("template_key = ?", row.template_key).Delete();
    // A delete of the same template that committed first leaves this one nothing.
    if (orm::From<DocumentTemplate>(ctx, tx).Where("id = ?", row.id).Delete() == 0) {
      throw Error(kErrTemplateNotFound);
    }
  });
  // The row was read before the delete, so its details can still be returned.
  return templateFromRow(row);
}

}  // namespace tamrel::documenttemplateconfigcrud
