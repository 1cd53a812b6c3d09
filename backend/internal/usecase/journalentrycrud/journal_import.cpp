// The journal import: every line tied to a project, a subject and, where named, a
// material, and all of them stored in one transaction, or nothing.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/model/account_subject.hpp"
#include "internal/model/account_subject_mapping.hpp"
#include "internal/model/mapped_subject.hpp"
#include "internal/model/catalog.hpp"
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"
#include "internal/usecase/accountsubjectmappingcrud/accountsubjectmappingcrud.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/work_budget.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::journalentrycrud {

using accountsubjectmappingcrud::NormalizeSubject;
using accountsubjectmappingcrud::NormalizeSubjectCode;
using model::AccountSubject;
using model::AccountSubjectMapping;
using model::Material;
using ucbase::ValidationError;

namespace {

// A top-level subject the import accepts. The views point at string literals, so the constants
// below own no text.
struct subjectRootRule {
  std::string_view name;
  std::string_view code;
};
constexpr subjectRootRule kRawMaterialRoot{"原材料", "1001"};
constexpr subjectRootRule kRDRoot{"研发支出", "4301"};

// Compares the whole name exactly and returns null for other first levels. The pointer refers to a
// constant, so callers may keep it.
const subjectRootRule* rootRule(std::string_view name) {
  if (name == kRawMaterialRoot.name) return &kRawMaterialRoot;
  if (name == kRDRoot.name) return &kRDRoot;
  return nullptr;
}

// Puts rows that have an organisation before rows without one, then the lowest id first. The
// lookups take one row, so an organisation's own entry wins over a shared one of the same name.
constexpr const char* kOrgFirst = "CASE WHEN org_id IS NULL THEN 1 ELSE 0 END, id ASC";

// Subjects and materials are named exactly as the file writes them: "Steel" is not
// "steel" on any back end, whatever MySQL's collation of the column folds together.
std::string exactName(const sql::Executor& ex) { return ex.dialect().ExactText("name") + " = ?"; }

// One run of the import inside its transaction, with what it has learnt so far.
class importRun {
 public:
  // Keeps references to the context and the transaction, so the object must not outlive the
  // transaction body that makes it. Its caches describe that one transaction only.
  importRun(const Ctx& ctx, sql::Tx& tx, uint64_t org_id, uint64_t user_id)
      : ctx_(ctx),
        tx_(tx),
        org_id_(org_id),
        user_id_(user_id),
        projects_{tx, org_id},
        access_{tx, user_id, org_id},
        material_codes_(Material::Schema(), "WL", org_id) {}

  void ensureVoucherDatesImportable(const std::vector<importJournalRow>& rows,
                                    const std::vector<std::string>& dates);
  // Appends the finished line to lines without storing it; the subjects and materials the line
  // needs may be stored at once.
  void importRow(const importJournalRow& row, const std::string& date, ImportJournalEntriesResult& result,
                 std::vector<model::JournalEntry>& lines);

 private:
  model::Project resolveImportProject(const importJournalRow& row);
  // The reference points into subjects_. Inserting into a std::map does not move its elements, so
  // it stays valid while later levels and rows are added.
  const AccountSubject& ensureImportSubject(const importJournalRow& row,
                                            const std::vector<std::string>& segments, int64_t& created);
  std::optional<AccountSubject> matchStandardSubject(const importJournalRow& row);
  std::optional<uint64_t> matchMappedSubjectID(const std::string& text);
  const AccountSubject& ensureAccountSubject(const std::vector<std::string>& segments, int64_t& created);
  std::optional<AccountSubject> findAllowedRootAccountSubject(const subjectRootRule& rule);
  std::optional<AccountSubject> findAccountSubjectNode(std::optional<uint64_t> parent_id,
                                                       const std::string& name);
  std::optional<uint64_t> ensureMaterial(const std::string& text, int64_t& created);

  const Ctx& ctx_;
  sql::Tx& tx_;
  uint64_t org_id_;
  uint64_t user_id_;
  ucbase::ProjectLookup projects_;
  ucbase::ProjectAccessChecker access_;
  // Subjects by their path of levels joined with U+001F, found or created in this run.
  std::map<std::string, AccountSubject, std::less<>> subjects_;
  // Answers of matchStandardSubject by normalised subject text; an empty optional records a miss.
  std::map<std::string, std::optional<AccountSubject>, std::less<>> strict_;
  // Unset until first needed. Set but empty means the organisation has no mappings, so the query
  // is not repeated.
  std::optional<std::vector<AccountSubjectMapping>> mappings_;
  // Material ids by trimmed, exact name, whether found or created in this run.
  std::map<std::string, uint64_t, std::less<>> materials_;
  ucbase::CodeSequence material_codes_;  // the WL numbers of the materials created
};

// Checks each row's voucher number and date, then looks for the same pairs among the stored lines.
// A stored V1 of 2024-01-05 blocks that pair, while V1 on another date passes. Repeats within the
// file are fine, since a voucher normally has several lines. Here dates[i] must belong to rows[i].
void importRun::ensureVoucherDatesImportable(const std::vector<importJournalRow>& rows,
                                             const std::vector<std::string>& dates) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> vouchers;
  for (size_t i = 0; i < rows.size(); ++i) {
    const importJournalRow& r = rows[i];
    std::string voucher(utils::TrimSpace(r.VoucherNo));
    if (voucher.empty()) throw ValidationError(fmt::format("第{}行凭证号为空，不能导入", r.RowNo));
    if (dates[i].empty()) throw ValidationError(fmt::format("第{}行日期为空，不能导入", r.RowNo));
    // A date no layout or day number reads would be stored as written and then fall
    // out of every date range and opening sum.
    if (!ucbase::ParseSeparatedDate(dates[i]) || dates[i].size() != 10) {
      // Two conditions must hold: the text parses as a date and is ten characters long, the width
      // of YYYY-MM-DD. The message quotes the cell as typed, not the normalised text.
      throw ValidationError(
          fmt::format("第{}行日期[{}]格式不正确，不能导入", r.RowNo, utils::TrimSpace(r.EntryDate)));
    }
    pairs.insert({voucher, dates[i]});
    vouchers.insert(voucher);
  }
  std::vector<std::string> all(vouchers.begin(), vouchers.end());
  std::set<std::pair<std::string, std::string>> found;
  constexpr size_t kChunk = 500;
  // Keeps the number of parameters in one statement bounded: 1201 distinct vouchers are asked for
  // as 500, 500 and 201.
  for (size_t i = 0; i < all.size(); i += kChunk) {
    std::vector<std::string> part(all.begin() + static_cast<std::ptrdiff_t>(i),
                                  all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kChunk)));
    sql::Rows stored = orm::From<model::JournalEntry>(ctx_, tx_)
                           .Select("voucher_no, entry_date")
                           .Where("org_id = ?", org_id_)
                           .Where("voucher_no IN ?", part)
                           .RunSelect();
    // The query selects by voucher number alone, so it also returns other dates of that voucher;
    // only pairs present in the file are kept. Both parts are trimmed because the file's voucher
    // numbers were.
    for (const sql::Row& r : stored) {
      std::pair<std::string, std::string> key{std::string(utils::TrimSpace(r.At(0).ToText())),
                                              std::string(utils::TrimSpace(r.At(1).ToText()))};
      if (pairs.count(key)) found.insert(std::move(key));
    }
  }
  if (found.empty()) return;
  std::vector<std::string> shown;
  for (const auto& [voucher, date] : found) shown.push_back(fmt::format("{}({})", voucher, date));
  // The set is in pair order, but the rendered text also compares the bracket after the number:
  // V1#2 sorts before V1 here, because "#" comes before "(".
  std::sort(shown.begin(), shown.end());
  std::string list;
  for (size_t i = 0; i < shown.size() && i < 10; ++i) {
    if (i > 0) list += "、";
    list += shown[i];
  }
  // The message names ten pairs at most and then gives the full count, so twelve duplicates show
  // ten and "等 12 条".
  if (shown.size() > 10) list = fmt::format("{} 等 {} 条", list, shown.size());
  throw ValidationError("以下「凭证号 + 日期」在当前公司已导入过序时账，不能重复导入：" + list);
}

// The project name decides when there is one: an unknown name is refused even if the order number
// would match. Only a blank name leads to the order number, which is looked up by its normalised
// key.
model::Project importRun::resolveImportProject(const importJournalRow& row) {
  const std::string name(utils::TrimSpace(row.ProjectName));
  if (!name.empty()) {
    std::optional<model::Project> p = projects_.ByName(ctx_, name);
    if (!p) throw ValidationError(fmt::format("项目[{}]不存在，不能导入", name));
    return *p;
  }
  const std::string order(utils::TrimSpace(row.OrderNumber));
  if (!order.empty()) {
    try {
      return ucbase::MatchProjectByOrderNumber(
          projects_.ByOrderNumber(ctx_, ucbase::NormalizeOrderNumber(order)), order);
    } catch (const ValidationError& e) {
      // The matching error knows nothing of the sheet, so the row number is put in front of its
      // text here.
      throw ValidationError(fmt::format("第{}行{}", row.RowNo, e.msg()));
    }
  }
  throw ValidationError(fmt::format("第{}行项目名称和订单号都为空，不能导入", row.RowNo));
}

// Name, code and the missing parent must all agree. A top-level subject with the right name but
// another code is not taken as the root, and ensureAccountSubject would then create one with the
// rule's code.
std::optional<AccountSubject> importRun::findAllowedRootAccountSubject(const subjectRootRule& rule) {
  auto q =
      orm::From<AccountSubject>(ctx_, tx_)
          .Where(exactName(tx_) + " AND code = ?", std::string(rule.name), std::string(rule.code))
          .Where("parent_id IS NULL")
          .Order(kOrgFirst);
  rdsubject::scopeOrg(q, org_id_);
  return q.TakeOptional();
}

std::optional<AccountSubject> importRun::findAccountSubjectNode(std::optional<uint64_t> parent_id,
                                                                const std::string& name) {
  auto q = orm::From<AccountSubject>(ctx_, tx_).Where(exactName(tx_),
                                                      std::string(utils::TrimSpace(name)));
  // In SQL a comparison with NULL is never true, so the top level needs its own IS NULL condition.
  if (parent_id) {
    q.Where("parent_id = ?", *parent_id);
  } else {
    q.Where("parent_id IS NULL");
  }
  q.Order(kOrgFirst);
  rdsubject::scopeOrg(q, org_id_);
  return q.TakeOptional();
}

// Finds the standard subject through the organisation's mappings, first by full code or full path,
// then by the last level of the path. A set decides only when it names exactly one standard
// subject; an ambiguous leaf gives no result rather than a guess. The text must already be
// normalised by NormalizeSubject, as it is compared directly with the normalised paths.
std::optional<uint64_t> importRun::matchMappedSubjectID(const std::string& text) {
  if (!mappings_) {
    mappings_ = orm::From<AccountSubjectMapping>(ctx_, tx_).Where("org_id = ?", org_id_).Order("id asc").Find();
  }
  if (mappings_->empty()) return std::nullopt;
  const std::string code = NormalizeSubjectCode(text);
  // The part after the last hyphen: 管理费用-材料-研发耗材 gives 研发耗材, and a text without a hyphen is its
  // own leaf.
  auto leafOf = [](std::string_view s) {
    size_t p = s.rfind('-');
    return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
  };
  const std::string leaf = leafOf(text);
  // Sets of standard subject ids, so several matching items that lead to the same subject count
  // once and are not ambiguous.
  std::set<uint64_t> exact, by_leaf;
  for (const AccountSubjectMapping& m : *mappings_) {
    for (const model::MappedSubject& item : model::UnmarshalMappedSubjects(m.mapped_subjects_json)) {
      const std::string item_code = NormalizeSubjectCode(item.code);
      const std::string item_path = NormalizeSubject(item.path);
      if ((!item_code.empty() && item_code == code) || (!item_path.empty() && item_path == text)) {
        exact.insert(m.standard_subject_id);
      } else if (!item_path.empty() && leafOf(item_path) == leaf) {
        by_leaf.insert(m.standard_subject_id);
      }
    }
  }
  if (exact.size() == 1) return *exact.begin();
  if (by_leaf.size() == 1) return *by_leaf.begin();
  return std::nullopt;
}

// Looks a cost element up without ever creating a subject: first as a path below an accepted root,
// then through the mappings.
std::optional<AccountSubject> importRun::matchStandardSubject(const importJournalRow& row) {
  const std::string text = NormalizeSubject(row.SubjectName);
  if (text.empty()) return std::nullopt;
  if (auto it = strict_.find(text); it != strict_.end()) return it->second;
  std::optional<AccountSubject> match;
  std::vector<std::string> segments;
  // Splits at every hyphen. A text without one becomes a single segment, so segments[0] exists in
  // any case.
  for (size_t start = 0;;) {
    size_t p = text.find('-', start);
    segments.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  if (const subjectRootRule* rule = rootRule(segments[0])) {
    std::optional<AccountSubject> at = findAllowedRootAccountSubject(*rule);
    // The walk ends at the first level that is missing and leaves at empty, which sends the text
    // on to the mappings.
    for (size_t i = 1; at && i < segments.size(); ++i) at = findAccountSubjectNode(at->id, segments[i]);
    match = at;
  }
  if (!match) {
    if (std::optional<uint64_t> id = matchMappedSubjectID(text)) {
      // A mapping holds only an id; if no subject has it, match stays empty and the caller refuses
      // the row.
      match = orm::From<AccountSubject>(ctx_, tx_).Where("id = ?", *id).TakeOptional();
    }
  }
  strict_.emplace(text, match);
  return match;
}

// Walks the path from the root and takes each level from the cache, then from the database, and
// creates it only when both fail. For 研发支出-费用化支出-X with the first two stored, only X is created
// and counted.
const AccountSubject& importRun::ensureAccountSubject(const std::vector<std::string>& segments,
                                                      int64_t& created) {
  if (segments.empty()) throw ValidationError("科目不能为空");
  const subjectRootRule* rule = rootRule(segments[0]);
  if (rule == nullptr) {
    throw ValidationError(fmt::format("只允许导入[{}]或[{}]科目，当前科目[{}]不允许导入",
                                      kRawMaterialRoot.name, kRDRoot.name, segments[0]));
  }
  // Grows by one level per step, so paths that share their upper levels also share those cache
  // entries.
  std::string key;
  const AccountSubject* parent = nullptr;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key += '\x1f';
    key += segments[i];
    if (auto it = subjects_.find(key); it != subjects_.end()) {
      parent = &it->second;
      continue;
    }
    // From the second level on parent is set, because the first pass always leaves it pointing at
    // the root.
    std::optional<AccountSubject> found =
        i == 0 ? findAllowedRootAccountSubject(*rule)
               : findAccountSubjectNode(parent->id, segments[i]);
    if (!found) {
      AccountSubject s;
      // A new level belongs to the importing organisation even when its parent is a shared
      // subject.
      s.org_id = org_id_;
      s.creator_user_id = user_id_ == 0 ? std::nullopt : std::optional<uint64_t>(user_id_);
      s.name = segments[i];
      if (parent != nullptr) s.parent_id = parent->id;
      s.level = static_cast<int>(i) + 1;
      // The root takes the fixed code of its rule. Lower levels ask for the parent's next child
      // code on the same transaction, which sees the siblings this run has already inserted.
      s.code = i == 0 ? std::string(rule->code)
                      : accountsubjectcrud::NextChildSubjectCode(ctx_, tx_, org_id_, parent->id);
      // Stored at once, not with the lines, because the next level needs this id as its parent.
      orm::Create(ctx_, tx_, s);
      ++created;
      found = std::move(s);
    }
    parent = &subjects_.emplace(key, std::move(*found)).first->second;
  }
  return *parent;
}

// A plain subject column may create missing levels; a subject taken from a cost element must match
// an existing one, or the row is refused.
const AccountSubject& importRun::ensureImportSubject(const importJournalRow& row,
                                                     const std::vector<std::string>& segments,
                                                     int64_t& created) {
  if (!row.SubjectFromCostElement) return ensureAccountSubject(segments, created);
  std::optional<AccountSubject> s = matchStandardSubject(row);
  if (!s) {
    throw ValidationError(fmt::format(
        "第{}行成本要素名称[{}]未匹配到标准科目，请先在基础资料-科目映射里维护该科目", row.RowNo,
        utils::TrimSpace(row.SubjectName)));
  }
  // Keyed by id here and by path elsewhere in the same map; the leading U+001E keeps the two kinds
  // of key apart.
  std::string key = "\x1e" + std::to_string(s->id);
  return subjects_.emplace(key, std::move(*s)).first->second;
}

std::optional<uint64_t> importRun::ensureMaterial(const std::string& text, int64_t& created) {
  const std::string name(utils::TrimSpace(text));
  // No name means no material. That is allowed here; importRow has already refused it for
  // raw-material subjects.
  if (name.empty()) return std::nullopt;
  if (auto it = materials_.find(name); it != materials_.end()) return it->second;
  auto q = orm::From<Material>(ctx_, tx_).Where(exactName(tx_), name).Order(kOrgFirst);
  rdsubject::scopeOrg(q, org_id_);
  uint64_t id = 0;
  if (std::optional<Material> m = q.TakeOptional()) {
    id = m->id;
  } else {
    // Not a catalogue entry with a code the user typed: the import only needs a row of
    // the name with the next WL code, inside its own transaction.
    Material m2;
    m2.org_id = org_id_;
    m2.creator_user_id = user_id_ == 0 ? std::nullopt : std::optional<uint64_t>(user_id_);
    m2.name = name;
    m2.code = material_codes_.Next(ctx_, tx_);
    orm::Create(ctx_, tx_, m2);
    // Reported only after the insert has succeeded, so each new material goes through Next, Create
    // and Inserted in that order.
    material_codes_.Inserted(m2.code);
    ++created;
    id = m2.id;
  }
  materials_.emplace(name, id);
  return id;
}

// The order of the steps decides which message a user sees for a row with several faults: project,
// access, material and quantity, then subject. The subject and material steps come last because
// they may insert rows.
void importRun::importRow(const importJournalRow& row, const std::string& date,
                          ImportJournalEntriesResult& result, std::vector<model::JournalEntry>& lines) {
  std::vector<std::string> segments = splitSubjectPath(row.SubjectName);
  model::Project project = resolveImportProject(row);
  access_.Ensure(ctx_, &project, row.RowNo);
  // Raw-material lines need both a material name and a quantity above zero; 0 and negative
  // quantities are refused.
  if (!segments.empty() && segments[0] == kRawMaterialRoot.name &&
      (utils::TrimSpace(row.Material).empty() || row.Qty.Sign() <= 0)) {
    throw ValidationError(fmt::format("第{}行原材料科目导入时，材料名称和数量为必填项", row.RowNo));
  }
  const AccountSubject& subject = ensureImportSubject(row, segments, result.CreatedSubjectCount);
  std::optional<uint64_t> material = ensureMaterial(row.Material, result.CreatedMaterialCount);

  model::JournalEntry e;
  e.org_id = org_id_;
  e.project_id = project.id;
  e.account_subject_id = subject.id;
  e.account_code = subject.code;
  e.creator_user_id = user_id_ == 0 ? std::nullopt : std::optional<uint64_t>(user_id_);
  e.entry_date = date;
  e.voucher_no = utils::TrimSpace(row.VoucherNo);
  e.summary = utils::TrimSpace(row.Summary);
  e.order_number = utils::TrimSpace(row.OrderNumber);
  e.cost_element_name = utils::TrimSpace(row.CostElementName);
  e.material_name = utils::TrimSpace(row.Material);
  e.material_id = material;
  // The columns keep four places on every back end (SQLite's REAL included).
  e.qty = row.Qty.Round(4);
  e.debit = row.Debit.Round(4);
  e.credit = row.Credit.Round(4);
  // Each row adds exactly one line, so lines[i] belongs to row i of the sorted input. The search
  // for an overlong value in ImportJournalEntries relies on this.
  lines.push_back(std::move(e));
  ++result.ImportedCount;
}

}  // namespace

// Parses the workbook, sorts the rows by date and stores everything in one transaction. An
// exception from any step inside the transaction body undoes the subjects and materials created
// before it as well.
ImportJournalEntriesResult JournalEntryCrud::ImportJournalEntries(const Ctx& ctx,
                                                                  const ImportJournalEntriesInput& in) {
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  std::vector<importJournalRow> rows;
  ucbase::LengthRefusal held;
  try {
    rows = parseJournalWorkbook(in.FileBytes, &held);
  } catch (const Error& e) {
    // Refusals and the busy error pass unchanged; other parse errors become refusals, so the user
    // sees their text.
    if (ucbase::IsValidationError(e) || errors::Is(e, ucbase::kErrServerBusy)) throw;
    throw ValidationError(e.message());
  }
  return held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    // Date order, the file's order among equal dates; both passes follow it.
    std::vector<std::string> dates;
    dates.reserve(rows.size());
    for (const importJournalRow& r : rows) dates.push_back(normalizeDate(r.EntryDate));
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions so that rows and dates can be rearranged together: dates of March, January,
    // February give 1, 2, 0. Dates are not checked yet; an unreadable one merely takes some place
    // and is refused in the transaction.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return dates[a] < dates[b]; });
    std::vector<importJournalRow> sorted;
    std::vector<std::string> sorted_dates;
    sorted.reserve(rows.size());
    sorted_dates.reserve(rows.size());
    for (size_t i : order) {
      // Rows and dates are emptied here; from now on only the sorted copies may be read.
      sorted.push_back(std::move(rows[i]));
      sorted_dates.push_back(std::move(dates[i]));
    }

    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Imports of one organisation run one after the other: two imports of one file must
      // not both pass the voucher test and count every line twice.
      tx.Exec(ctx, "UPDATE organizations SET id = id WHERE id = ?", {in.OrgID});
      // The materials it makes are numbered: before the first read (why:
      // ucbase::LockNumbering).
      ucbase::LockNumbering<Material>(ctx, tx, "WL", in.OrgID);
      ImportJournalEntriesResult result;
      importRun run(ctx, tx, in.OrgID, in.CreatorUserID);
      // Runs before the first importRow, so a repeated file is refused before subjects or
      // materials are created for it.
      run.ensureVoucherDatesImportable(sorted, sorted_dates);
      std::vector<model::JournalEntry> lines;
      lines.reserve(sorted.size());
      for (size_t i = 0; i < sorted.size(); ++i) {
        ucbase::AtRow(sorted[i].RowNo,
                      [&] { run.importRow(sorted[i], sorted_dates[i], result, lines); });
      }
      try {
        // The lines go in last, when every subject and material id they refer to exists.
        orm::CreateBatch(ctx, tx, lines);
      } catch (const orm::ValueTooLong&) {
        // one line per row, in date order: the first too long in sheet order is refused
        std::optional<std::pair<int, const orm::Column*>> first;
        // Goes through all lines instead of stopping at the first hit: if row 5 of January and row
        // 2 of March are both too long, row 5 comes first here but row 2 must be named.
        for (size_t i = 0; i < lines.size(); ++i) {
          const orm::Column* c = orm::FindTooLong(model::JournalEntry::Schema(), &lines[i]);
          if (c != nullptr && (!first || sorted[i].RowNo < first->first)) {
            first.emplace(sorted[i].RowNo, c);
          }
        }
        // No single line explains the error, so the original one goes on unchanged.
        if (!first) throw;
        throw ucbase::RowTooLong(first->first, *first->second);
      }
      // Still inside the transaction, so a refusal raised here keeps the import from being
      // committed.
      held.Throw();
      return result;
    });
  });
}

}  // namespace tamrel::journalentrycrud
