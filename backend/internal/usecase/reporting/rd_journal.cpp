/*
 * Turns journal account codes into the terms the R&D reports work with. A generation loads the
 * subject lookup once, walks it from an account code to a path of names, and classifies that path
 * into expense type and category. The remaining functions build the key that groups rows and the
 * source record, with its JSON meta, that leads back to a journal entry. Nothing is cached here;
 * the lookup belongs to the caller.
 */
#include "internal/usecase/reporting/rd_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

}  // namespace

bool hasCodePrefix(std::string_view code, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    // An empty prefix would match every code, so it is skipped. substr stops at the end of a
    // shorter code, which then simply compares unequal.
    if (!p.empty() && code.substr(0, p.size()) == p) return true;
  }
  return false;
}

rdAuxSummarySubjectLookup findRDAuxSummarySubjectLookup(UseCase& uc, const Ctx& ctx,
                                                        std::optional<uint64_t> org_id) {
  rdAuxSummarySubjectLookup lookup;
  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, uc.db(), org_id);
  // Without this return the code filter would be built from an empty list of roots.
  if (roots.empty()) return lookup;
  auto q = orm::From<model::AccountSubject>(ctx, uc.db()).Select("id, org_id, parent_id, code, name");
  rdsubject::scopeOrg(q, org_id);
  ucbase::ApplyCodePrefixFilter(q, "code", roots);
  std::vector<model::AccountSubject> subjects = q.Find();
  // LIKE may ignore letter case: keep the exact prefixes. The order is made here, by
  // the bytes of the codes, so that every back end picks the same subject of a code.
  std::erase_if(subjects, [&](const model::AccountSubject& s) { return !hasCodePrefix(s.code, roots); });
  std::stable_sort(subjects.begin(), subjects.end(),
                   [](const model::AccountSubject& a, const model::AccountSubject& b) {
                     // A subject without org_id belongs to the system and sorts after the
                     // company's, whatever its code or id. Since byCode keeps the first subject of
                     // a code, this order is what lets the company's own 430101 win.
                     const bool sa = !a.org_id, sb = !b.org_id;
                     if (sa != sb) return !sa;
                     if (a.code != b.code) return a.code < b.code;
                     return a.id < b.id;
                   });
  for (model::AccountSubject& s : subjects) {
    // byCode has to take its copy before the next line moves the subject away. try_emplace leaves
    // an entry already present untouched.
    lookup.byCode.try_emplace(s.code, s);
    lookup.byID.emplace(s.id, std::move(s));
  }
  return lookup;
}

std::vector<std::string> buildRDAuxSummarySubjectPath(std::string_view account_code,
                                                      const rdAuxSummarySubjectLookup& lookup) {
  std::vector<std::string> names;
  auto it = lookup.byCode.find(account_code);
  if (it == lookup.byCode.end()) return names;
  // Guards against parent links that form a loop: with 甲 and 乙 as each other's parent, a walk from
  // 乙 collects 乙 and 甲, meets 乙 again and stops.
  std::set<uint64_t> seen;
  const model::AccountSubject* s = &it->second;
  while (s != nullptr && seen.insert(s->id).second) {
    names.emplace_back(utils::TrimSpace(s->name));
    if (!s->parent_id) break;
    // The parent is found by id, not by code, so a system subject keeps its system parent even
    // where the company has a subject of the same code.
    auto parent = lookup.byID.find(*s->parent_id);
    s = parent == lookup.byID.end() ? nullptr : &parent->second;
  }
  // The walk went upwards, while callers expect the root first.
  std::reverse(names.begin(), names.end());
  return names;
}

rdAuxSummaryClass classifyRDAuxSummarySubject(const std::vector<std::string>& path) {
  rdAuxSummaryClass c;
  // Stops at the first level that names a type, so 费用化支出 above 资本化转入 stays 费用化.
  for (const std::string& name : path) {
    if (contains(name, kExpenseCapitalized)) {
      c.expense_type = std::string(kExpenseCapitalized);
      break;
    }
    if (contains(name, kExpenseExpensed)) {
      c.expense_type = std::string(kExpenseExpensed);
      break;
    }
  }
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    // The separator keeps the end of one name and the start of the next from forming a category
    // word together.
    if (i > 0) joined += '/';
    joined += path[i];
  }
  const auto has = [&](std::string_view w) { return contains(joined, w); };
  // The order of these tests is the rule, because a path may hold several of the words. They
  // search the joined path, so 委托 and 境内 may stand on different levels; 委托 alone falls through to
  // the tests below.
  if (has("委托") && has("境内")) {
    c.bucket = kBucketDomestic;
  } else if (has("委托") && has("境外")) {
    c.bucket = kBucketOverseas;
  } else if (has("人员人工")) {
    c.bucket = kBucketLabor;
  } else if (has("直接投入")) {
    c.bucket = kBucketDirect;
  } else if (has("其他相关")) {
    c.bucket = kBucketOther;
  } else if (has("无形资产") || (has("摊销") && !has("折旧"))) {
    // 摊销 beside 折旧 is not taken here: 折旧与摊销 goes on to depreciation, or to design if 新产品 also
    // occurs. 无形资产 wins even with 折旧.
    c.bucket = kBucketAmortization;
  } else if (has("设计") || has("新产品")) {
    c.bucket = kBucketDesign;
  } else if (has("折旧")) {
    c.bucket = kBucketDepreciation;
  }
  return c;
}

std::string buildRDAuxLedgerReportKey(std::optional<uint64_t> project_id,
                                      std::string_view expense_type) {
  // A missing project and project id 0 give the same key. The separator keeps the number apart
  // from the type: 12 and 资本化 become "12\x1f资本化".
  return fmt::format("{}\x1f{}", project_id.value_or(0), utils::TrimSpace(expense_type));
}

aggregateReportRowSourceInput buildJournalEntrySource(uint64_t entry_id,
                                                      std::string_view account_code,
                                                      std::string_view entry_date,
                                                      std::string_view voucher_no,
                                                      std::string_view summary,
                                                      const Decimal& amount,
                                                      const JournalSourceMeta& extra) {
  const std::string_view code = utils::TrimSpace(account_code);
  const std::string_view voucher = utils::TrimSpace(voucher_no);
  const std::string_view date = utils::TrimSpace(entry_date);
  const std::string_view text = utils::TrimSpace(summary);
  // Needs a name of its own because meta stores its address until the JSON is written; 12.345
  // becomes 12.35.
  const Decimal rounded = amount.Round(2);
  // Keys sorted by their bytes, as every map-built object of the replies; an extra key
  // replaces the base key of its name (the last extra of a name wins).
  using Member = std::pair<std::string_view, std::variant<std::string_view, const JournalSourceMetaValue*,
                                                          const Decimal*>>;
  std::vector<Member> meta{
      {"account_code", code}, {"amount", &rounded},  {"entry_date", date},
      {"summary", text},      {"voucher_no", voucher},
  };
  meta.reserve(meta.size() + extra.size());
  for (const auto& [k, v] : extra) {
    auto same = std::find_if(meta.begin(), meta.end(), [&](const Member& m) { return m.first == k; });
    if (same != meta.end()) {
      // Points at the caller's value rather than copying it, so extra must stay unchanged until
      // the writer is done. The replacement may also change the JSON type of the key.
      same->second = &v;
    } else {
      meta.emplace_back(k, &v);
    }
  }
  // Sorting comes after the merge so that extra keys take their place among the base keys. No key
  // occurs twice by now, so an unstable sort still gives one fixed result.
  std::sort(meta.begin(), meta.end(),
            [](const Member& a, const Member& b) { return a.first < b.first; });

  aggregateReportRowSourceInput src;
  src.SourceType = "journal_entry";
  src.SourceID = entry_id;
  // Copied into strings because code and voucher are views into the caller's arguments, which the
  // result may outlive.
  src.SourceSubID = std::string(code);
  src.SourceCode = std::string(voucher);
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : meta) {
    w.Key(k);
    if (const auto* s = std::get_if<std::string_view>(&v)) {
      w.String(*s);
    } else if (const auto* d = std::get_if<const Decimal*>(&v)) {
      decimal::WriteJson(w, **d);
    } else {
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::string>) {
              w.String(x);
            } else if constexpr (std::is_same_v<X, int64_t>) {
              w.Int(x);
            } else if constexpr (std::is_same_v<X, uint64_t>) {
              // Unsigned values have their own branch so that ids above the signed 64-bit range
              // keep their value.
              w.Uint(x);
            } else {
              // Takes whatever is not matched above, at present Decimal; a type added to
              // JournalSourceMetaValue needs its own branch or it ends up here.
              decimal::WriteJson(w, x);
            }
          },
          *std::get<const JournalSourceMetaValue*>(v));
    }
  }
  w.EndObject();
  src.Meta = w.Take();
  return src;
}

}  // namespace tamrel::reporting
