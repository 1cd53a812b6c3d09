/*
 * Maintains the numbering rules of an organisation, at most one per business type. A create or
 * update validates the raw input, brings it to its stored form with the normalize functions and
 * counts competing rules before it writes. Validation must come first, since the later steps
 * dereference the organisation id and narrow the serial length without checking again. Every query
 * is bound to the organisation, so a rule of another one behaves like a missing rule.
 */
#include "internal/usecase/coderulecrud/coderulecrud.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::coderulecrud {

using model::CodeRule;
using ucbase::ValidationError;

const std::vector<BizType>& BizTypes() {
  static const std::vector<BizType> types = {
      {"project", "项目编码", "PRJ", false},
      {"material_doc_receipt", "收料单编号", "DJ", true},
      {"material_doc_issue", "发料单编号", "DJ", true},
      {"material_doc_inbound", "入库单编号", "DJ", true},
      {"material_doc_outbound", "出库单编号", "DJ", true},
      {"material_doc_estimate", "研发预估编号", "YF", true},
      {"inspection_doc", "检测单编号", "JC", true},
  };
  return types;
}

// The result points into the static table and stays valid for the whole run; it is null for an
// unknown code. Surrounding blanks are ignored, but letter case counts.
const BizType* FindBizType(std::string_view code) {
  code = utils::TrimSpace(code);
  for (const BizType& t : BizTypes()) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

std::string bizTypeLabel(std::string_view biz_type) {
  if (const BizType* t = FindBizType(biz_type)) return std::string(t->label);
  return std::string(utils::TrimSpace(biz_type));
}

// Only blank input gets the default. Other text passes through unchanged, so that validateInput
// can refuse it.
std::string normalizeDateFormat(std::string_view v) {
  v = utils::TrimSpace(v);
  return v.empty() ? std::string(kDateYear) : std::string(v);
}

std::string normalizeResetCycle(std::string_view v) {
  v = utils::TrimSpace(v);
  return v.empty() ? std::string(kResetYear) : std::string(v);
}

// Whatever is not the random mode becomes the sequential one, so an unknown mode is never an
// error.
std::string normalizeGenMode(std::string_view v) {
  return std::string(utils::TrimSpace(v) == kGenRandom ? kGenRandom : kGenSeq);
}

// In random mode the given length is ignored: an input of 0 is stored as kRandomTailLength.
int64_t normalizeSerialLength(std::string_view gen_mode, int64_t length) {
  return normalizeGenMode(gen_mode) == kGenRandom ? kRandomTailLength : length;
}

// Throws at the first broken rule, so the order of the checks decides which message the user sees.
void validateInput(const CodeRuleInput& in) {
  if (!in.org_id || *in.org_id == 0) throw ValidationError("未找到当前公司，无法维护编码规则");
  if (FindBizType(in.biz_type) == nullptr) throw ValidationError("不支持的业务类型");
  if (utils::TrimSpace(in.prefix).empty()) throw ValidationError("编号前缀不能为空");
  const std::string date = normalizeDateFormat(in.date_format);
  if (date != kDateYear && date != kDateNone && date != kDateYearMonth) {
    throw ValidationError("日期格式仅支持 none、YYYY、YYYYMM");
  }
  const std::string reset = normalizeResetCycle(in.reset_cycle);
  if (reset != kResetNone && reset != kResetYear && reset != kResetMonth) {
    throw ValidationError("重置周期仅支持 none、year、month");
  }
  // Lengths 2 and 8 themselves pass. Random mode skips the check because its length is replaced
  // anyway.
  if (normalizeGenMode(in.gen_mode) == kGenSeq && (in.serial_length < 2 || in.serial_length > 8)) {
    throw ValidationError("流水号长度需在 2 到 8 之间");
  }
}

// Leaves the id and org_id alone, so it serves both a new rule and a loaded one.
void applyInput(CodeRule& rule, const CodeRuleInput& in) {
  rule.biz_type = std::string(utils::TrimSpace(in.biz_type));
  rule.prefix = std::string(utils::TrimSpace(in.prefix));
  rule.date_mode = normalizeDateFormat(in.date_format);
  rule.gen_mode = normalizeGenMode(in.gen_mode);
  rule.seq_digits = static_cast<int>(normalizeSerialLength(in.gen_mode, in.serial_length));
  rule.reset_mode = normalizeResetCycle(in.reset_cycle);
  rule.enabled = in.enabled;
  rule.remark = std::string(utils::TrimSpace(in.remark));
  // The input has no separator: a new rule gets "-", while one already stored survives an update.
  if (utils::TrimSpace(rule.separator).empty()) rule.separator = "-";
}

namespace {

// "CASE biz_type WHEN 'inspection_doc' THEN '检测单编号' ... ELSE biz_type END", the
// types in ascending order. Built from the program's own table, never from input.
std::string LabelSql() {
  // Sorts a copy, as the shared table is const and keeps its own order.
  std::vector<BizType> types = BizTypes();
  std::sort(types.begin(), types.end(),
            [](const BizType& a, const BizType& b) { return a.code < b.code; });
  std::string out = "CASE biz_type";
  // The texts go into the SQL unescaped, so no code or label in the table may contain a single
  // quote.
  for (const BizType& t : types) out += fmt::format(" WHEN '{}' THEN '{}'", t.code, t.label);
  return out + " ELSE biz_type END";
}

// An exclude_id of 0 excludes nothing, as a create needs; an update passes the rule's own id so
// that it does not collide with itself.
void EnsureOneRulePerType(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                          const std::string& biz_type, uint64_t exclude_id) {
  auto q = orm::From<CodeRule>(ctx, ex).Where("org_id = ? AND biz_type = ?", org_id, biz_type);
  if (exclude_id != 0) q.Where("id <> ?", exclude_id);
  if (q.Count() > 0) {
    throw ValidationError(fmt::format("{}已存在编码规则，不能重复配置", bizTypeLabel(biz_type)));
  }
}

}  // namespace

CodeRuleCrud::CodeRuleCrud(sql::DB& db) : db_(db), label_sql_(LabelSql()) {}

CodeRulePage CodeRuleCrud::FindCodeRules(const Ctx& ctx, std::optional<uint64_t> org_id,
                                         const ucbase::ListQuery& lq) {
  CodeRulePage page;
  if (!org_id) return page;
  auto q = orm::From<CodeRule>(ctx, db_).Where("org_id = ?", *org_id);
  ucbase::ApplyLike(q, lq.filters, {"prefix"});
  // The column holds codes while users see labels; through the CASE expression a keyword such as
  // "检测单" finds the rows stored as inspection_doc.
  ucbase::ApplyKeywordLike(q, lq.filters, {"prefix", "remark", label_sql_});
  if (auto it = lq.filters.find("biz_type"); it != lq.filters.end()) {
    q.Where("biz_type = ?", std::string(utils::TrimSpace(it->second)));
  }
  page.total = ucbase::Paginate(q, lq, "created_at desc", page.items);
  return page;
}

CodeRule CodeRuleCrud::FindCodeRule(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id) {
  // Without an organisation the caller gets the same error as for a missing rule.
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  return orm::From<CodeRule>(ctx, db_).Where("org_id = ? AND id = ?", *org_id, id).First();
}

CodeRule CodeRuleCrud::CreateCodeRule(const Ctx& ctx, const CodeRuleInput& in) {
  validateInput(in);
  CodeRule rule;
  rule.org_id = *in.org_id;
  applyInput(rule, in);
  // A concurrent create that passes the count still meets the unique index.
  EnsureOneRulePerType(ctx, db_, rule.org_id, rule.biz_type, 0);
  orm::Create(ctx, db_, rule);
  return rule;
}

CodeRule CodeRuleCrud::UpdateCodeRule(const Ctx& ctx, uint64_t id, const CodeRuleInput& in) {
  validateInput(in);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Locked while it changes: the whole row is written back, and a number drawn in the
    // meantime must not lose its counter step.
    CodeRule rule = orm::From<CodeRule>(ctx, tx)
                        .Where("org_id = ? AND id = ?", *in.org_id, id)
                        .ForUpdate()
                        .First();
    // Uses the trimmed type because that is the form applyInput stores; " project " must collide
    // with "project".
    EnsureOneRulePerType(ctx, tx, rule.org_id, std::string(utils::TrimSpace(in.biz_type)), rule.id);
    applyInput(rule, in);
    orm::Save(ctx, tx, rule);
    return rule;
  });
}

void CodeRuleCrud::DeleteCodeRule(const Ctx& ctx, std::optional<uint64_t> org_id,
                                  const std::vector<uint64_t>& ids) {
  // Checked before the empty list: a call without an organisation fails even with nothing to
  // delete, while an empty list with one does nothing.
  if (!org_id) throw ValidationError("未找到当前公司，无法删除编码规则");
  if (ids.empty()) return;
  orm::From<CodeRule>(ctx, db_).Where("org_id = ? AND id IN ?", *org_id, ids).DeleteOrNotFound();
}

}  // namespace tamrel::coderulecrud
