/*
 * Keeps, per organisation, which company subjects stand for each standard subject.
 * listStandardSubjects builds the permitted subjects with their full paths, and both FindMappings
 * and SaveMappings start from that list. Incoming codes and paths are normalised before they are
 * compared or stored, so conflicts are found by plain string equality. Saving a list that
 * normalises to nothing goes through DeleteMappings.
 */
#include "internal/usecase/accountsubjectmappingcrud/accountsubjectmappingcrud.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "internal/model/account_subject.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::accountsubjectmappingcrud {

using model::AccountSubject;
using model::AccountSubjectMapping;
using ucbase::ValidationError;

void WriteJSON(json::Writer& w, const MappingRow& r) {
  w.BeginObject()
      .Member("standard_subject_id", r.standard_subject_id)
      .Member("standard_subject_code", r.standard_subject_code)
      .Member("standard_subject_name", r.standard_subject_name)
      .Member("standard_subject_path", r.standard_subject_path)
      .Key("mapped_subjects")
      .BeginArray();
  for (const MappedSubject& m : r.mapped_subjects) {
    w.BeginObject().Member("code", m.code).Member("path", m.path).EndObject();
  }
  w.EndArray().Key("updated_at");
  if (r.updated_at) {
    w.String(orm::FormatRfc3339(*r.updated_at));
  } else {
    // A subject without a stored mapping still carries the key updated_at, with null as its value.
    w.Null();
  }
  w.EndObject();
}

namespace {

// Walks the UTF-8 text rune by rune; bytes that are no valid sequence pass as they are.
template <typename F>
void eachRune(std::string_view s, F&& fn) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = utils::DecodeRune(s, i, &r);
    if (n == 0) {
      fn(char32_t{0xFFFFFFFF}, s.substr(i, 1));
      i += 1;
    } else {
      fn(r, s.substr(i, n));
      i += n;
    }
  }
}

// Empty pieces are kept: "a--b" gives "a", "" and "b". NormalizeSubject drops them afterwards.
std::vector<std::string> splitDash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('-', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

std::string toHalfWidth(std::string_view text) {
  std::string out;
  // Enough for the whole result: a replaced character shrinks from three bytes to one and the rest
  // keep their length.
  out.reserve(text.size());
  eachRune(text, [&](char32_t r, std::string_view bytes) {
    if (r == 0x3000) {
      out += ' ';
    } else if (r >= 0xFF01 && r <= 0xFF5E) {
      // The full-width forms lie at a fixed distance from ASCII: U+FF21 minus 0xFEE0 is 0x41, "A".
      out += static_cast<char>(r - 0xFEE0);
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string NormalizeSubjectCode(std::string_view text) {
  std::string half = toHalfWidth(text);
  std::string out;
  eachRune(half, [&](char32_t r, std::string_view bytes) {
    if (!utils::IsSpaceRune(r)) out += bytes;
  });
  return out;
}

// Works in three passes: half-width, separators to "-", then white space level by level. "
// 管理费用／工资＞研发 " first becomes "管理费用/工资>研发" and then "管理费用-工资-研发". Half-width has to come first,
// because "／" and "＞" are recognised as separators only in their ASCII form.
std::string NormalizeSubject(std::string_view text) {
  std::string half = toHalfWidth(utils::TrimSpace(text));
  std::string dashed;
  eachRune(half, [&](char32_t r, std::string_view bytes) {
    if (r == U'—' || r == U'－' || r == '/' || r == '\\' || r == '>' || r == U'→' || r == '|') {
      dashed += '-';
    } else {
      dashed += bytes;
    }
  });
  std::string out;
  for (const std::string& seg : splitDash(dashed)) {
    std::string level;
    bool pending_space = false;
    eachRune(seg, [&](char32_t r, std::string_view bytes) {
      if (utils::IsSpaceRune(r)) {
        // A space is only remembered here and written before the next visible character, so
        // leading and trailing spaces of a level vanish and a run inside it becomes one.
        pending_space = !level.empty();
        return;
      }
      if (pending_space) level += ' ';
      pending_space = false;
      level += bytes;
    });
    // "管理费用——工资" turns into two dashes with an empty level between them; skipping it leaves a
    // single "-".
    if (level.empty()) continue;
    if (!out.empty()) out += '-';
    out += level;
  }
  return out;
}

std::vector<standardSubject> listStandardSubjects(const Ctx& ctx, sql::Executor& db, uint64_t org_id) {
  std::optional<uint64_t> org;
  if (org_id != 0) org = org_id;
  std::vector<std::string> roots = rdsubject::RootCodes(ctx, db, org);
  if (roots.empty()) return {};
  // The organisation's own rows come before the system-wide ones, so that the loop below, which
  // keeps the first row of each code, prefers the organisation's subject.
  auto q = orm::From<AccountSubject>(ctx, db).Order(
      "CASE WHEN org_id IS NULL THEN 1 ELSE 0 END, code asc, id asc");
  rdsubject::scopeOrg(q, org);
  ucbase::ApplyCodePrefixFilter(q, "code", roots);
  std::vector<AccountSubject> rows = q.Find();
  std::map<uint64_t, const AccountSubject*> by_id;
  // The map points into rows, which must not grow or be reordered from here on.
  for (const AccountSubject& r : rows) by_id[r.id] = &r;

  std::vector<standardSubject> out;
  std::set<std::string, std::less<>> kept;
  for (const AccountSubject& r : rows) {
    // The level is tested first, so a row of level 1 or 2 never claims its code in kept.
    if (r.level <= 2 || !kept.insert(r.code).second) continue;
    std::vector<std::string> names;
    std::set<uint64_t> met;
    const AccountSubject* at = &r;
    // Climbs from the subject to its root. The set of ids met ends the walk if parent links form a
    // circle, and a parent that is not among the filtered rows ends it too.
    while (at != nullptr && met.insert(at->id).second) {
      names.emplace_back(utils::TrimSpace(at->name));
      if (!at->parent_id) break;
      auto it = by_id.find(*at->parent_id);
      at = it == by_id.end() ? nullptr : it->second;
    }
    std::string path;
    // The names were gathered from the leaf upwards, so they are joined backwards:
    // "研发支出-资本化支出-人员人工费用".
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!path.empty()) path += '-';
      path += *it;
    }
    out.push_back({r.id, r.code, r.name, r.level, std::move(path)});
  }
  return out;
}

std::vector<MappedSubject> normalizeMappedSubjects(const std::vector<MappedSubject>& items) {
  std::vector<MappedSubject> out;
  std::set<std::pair<std::string, std::string>> seen;
  int pos = 0;
  for (const MappedSubject& item : items) {
    // Counts blank items as well, so the number in the error is the position in the caller's list.
    ++pos;
    MappedSubject n{NormalizeSubjectCode(item.code), NormalizeSubject(item.path)};
    if (n.code.empty() && n.path.empty()) continue;
    if (n.code.empty() || n.path.empty()) {
      throw ValidationError(fmt::format("第 {} 条明细的科目编号与科目全路径都必须填写", pos));
    }
    // The set takes copies of the normalised pair, so n can still be moved into the result below.
    // Two spellings with the same normal form count as one item.
    if (!seen.insert({n.code, n.path}).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// Joins the mappings to the standard subjects in memory and keeps the list order. A stored mapping
// whose subject is no longer listed does not appear.
std::vector<MappingRow> AccountSubjectMappingCrud::FindMappings(const Ctx& ctx, uint64_t org_id) {
  std::vector<standardSubject> subjects = listStandardSubjects(ctx, db_, org_id);
  std::map<uint64_t, AccountSubjectMapping> by_subject;
  for (AccountSubjectMapping& m :
       orm::From<AccountSubjectMapping>(ctx, db_).Where("org_id = ?", org_id).Find()) {
    // Copied out before the row is moved into the map.
    uint64_t key = m.standard_subject_id;
    by_subject.emplace(key, std::move(m));
  }
  std::vector<MappingRow> out;
  out.reserve(subjects.size());
  for (const standardSubject& s : subjects) {
    MappingRow row{s.id, s.code, s.name, s.path, {}, std::nullopt};
    if (auto it = by_subject.find(s.id); it != by_subject.end()) {
      row.mapped_subjects = model::UnmarshalMappedSubjects(it->second.mapped_subjects_json);
      row.updated_at = it->second.updated_at;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Replaces the whole item list of one standard subject and returns the normalised items. Within an
// organisation a path or a code may belong to one standard subject only, so either one matching an
// item of another subject refuses the save.
std::vector<MappedSubject> AccountSubjectMappingCrud::SaveMappings(
    const Ctx& ctx, uint64_t org_id, uint64_t user_id, uint64_t standard_subject_id,
    const std::vector<MappedSubject>& items) {
  if (org_id == 0) throw ValidationError("缺少公司信息");
  std::vector<standardSubject> subjects = listStandardSubjects(ctx, db_, org_id);
  std::map<uint64_t, std::string> path_of;
  for (const standardSubject& s : subjects) path_of[s.id] = s.path;
  // Membership in the list covers scope, root and level in one test, and it comes before the
  // delete branch, so an unlisted subject is refused even with no items.
  if (!path_of.count(standard_subject_id)) {
    throw ValidationError("只能映射研发支出下的三级及以下费用科目");
  }
  std::vector<MappedSubject> normalized = normalizeMappedSubjects(items);
  if (normalized.empty()) {
    DeleteMappings(ctx, org_id, standard_subject_id);
    return {};
  }
  for (const AccountSubjectMapping& other :
       orm::From<AccountSubjectMapping>(ctx, db_).Where("org_id = ?", org_id).Order("id asc").Find()) {
    // The subject's own row is about to be replaced, so its present items are no conflict.
    if (other.standard_subject_id == standard_subject_id) continue;
    auto owner_it = path_of.find(other.standard_subject_id);
    // The owner may have dropped out of the list, for instance after a change of roots; its
    // mapping still blocks the item, under a general name.
    const std::string owner = owner_it == path_of.end() ? "其它标准科目" : owner_it->second;
    for (const MappedSubject& stored : model::UnmarshalMappedSubjects(other.mapped_subjects_json)) {
      for (const MappedSubject& n : normalized) {
        if (!stored.path.empty() && stored.path == n.path) {
          throw ValidationError(fmt::format("映射科目[{}]已属于[{}]，请先在那边删除", n.path, owner));
        }
        if (!stored.code.empty() && stored.code == n.code) {
          throw ValidationError(fmt::format("科目编号[{}]已属于[{}]，请先在那边删除", n.code, owner));
        }
      }
    }
  }
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    auto found = orm::From<AccountSubjectMapping>(ctx, tx)
                     .Where("org_id = ? AND standard_subject_id = ?", org_id, standard_subject_id)
                     .FirstOptional();
    // Starting from the stored row keeps its identity, so Save updates it; without one, a fresh
    // row is created.
    AccountSubjectMapping m = found.value_or(AccountSubjectMapping{});
    m.org_id = org_id;
    m.standard_subject_id = standard_subject_id;
    m.mapped_subjects_json = model::MarshalMappedSubjects(normalized);
    m.creator_user_id = user_id == 0 ? std::nullopt : std::optional<uint64_t>(user_id);
    if (found) {
      orm::Save(ctx, tx, m);
    } else {
      orm::Create(ctx, tx, m);
    }
  });
  return normalized;
}

void AccountSubjectMappingCrud::DeleteMappings(const Ctx& ctx, uint64_t org_id,
                                               uint64_t standard_subject_id) {
  if (org_id == 0) throw ValidationError("缺少公司信息");
  orm::From<AccountSubjectMapping>(ctx, db_)
      .Where("org_id = ? AND standard_subject_id = ?", org_id, standard_subject_id)
      .Delete();
}

}  // namespace tamrel::accountsubjectmappingcrud
