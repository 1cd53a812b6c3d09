#pragma once
// Code rules: how the numbers of one kind of business record of one organisation are
// made (prefix, optional date part and a serial or random tail, joined by "-", such as
// PRJ-2025-001). Administrators list, read, create, update, delete and import the rules;
// projects, material documents and inspection documents draw their numbers through
// NextCode inside the transaction that inserts the numbered record.
//
//   ucbase::RetryOnDuplicate([&] {
//     db.Transaction(ctx, [&](sql::Tx& tx) {
//       project.code = coderulecrud::NextCode<model::Project>(ctx, tx, org_id, "project");
//       orm::Create(ctx, tx, project);
//     });
//   });
//
// Drawing locks the organisation's rule (or, without an enabled one, the fallback
// numbering, ucbase::LockNumbering) before it reads, so that the requests that draw at
// the same moment queue. The counter update stays conditional on the values read: a lost
// race there is reported as ucbase::kErrCodeConflict, which the duplicate retry repeats,
// and so is a clash with a code that a record was given by hand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/code_rule.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::coderulecrud {

// ---------------------------------------------------------------------------------------
// Business types

// One kind of numbered record, with the numbering used when its organisation has no
// enabled rule for it.
struct BizType {
  std::string_view code;
  std::string_view label;           // shown to users and accepted by the import
  std::string_view default_prefix;  // of the fallback PREFIX-YYYY-NN numbering
  bool per_organization;            // the fallback counts within the organisation
};

// The seven business types: project, material_doc_receipt, material_doc_issue,
// material_doc_inbound, material_doc_outbound, material_doc_estimate, inspection_doc.
const std::vector<BizType>& BizTypes();
// The type whose code equals the trimmed `code`.
const BizType* FindBizType(std::string_view code);
// The type's label, or the trimmed text itself for a type without one.
std::string bizTypeLabel(std::string_view biz_type);

// ---------------------------------------------------------------------------------------
// Rules

inline constexpr std::string_view kDateNone = "none";
inline constexpr std::string_view kDateYear = "YYYY";
inline constexpr std::string_view kDateYearMonth = "YYYYMM";
inline constexpr std::string_view kGenSeq = "seq";
inline constexpr std::string_view kGenRandom = "random";
inline constexpr std::string_view kResetNone = "none";
inline constexpr std::string_view kResetYear = "year";
inline constexpr std::string_view kResetMonth = "month";
inline constexpr int kRandomTailLength = 4;

// What create, update and the import write into a rule.
struct CodeRuleInput {
  std::optional<uint64_t> org_id;
  std::string biz_type;
  std::string prefix;
  std::string date_format;
  std::string gen_mode;
  int64_t serial_length = 0;
  std::string reset_cycle;
  bool enabled = false;
  std::string remark;
};

// Trimmed; empty -> "YYYY"; other values stay (and validation refuses unknown ones).
std::string normalizeDateFormat(std::string_view v);
// Trimmed; empty -> "year"; other values stay.
std::string normalizeResetCycle(std::string_view v);
// "random" for exactly "random" after trimming, otherwise "seq".
std::string normalizeGenMode(std::string_view v);
// 4 for "random", otherwise the given length.
int64_t normalizeSerialLength(std::string_view gen_mode, int64_t length);

// Throws ucbase::ValidationError with the first rule the input breaks: no organisation,
// an unknown business type, a blank prefix, a date format or reset cycle outside its
// values, a serial length outside 2 to 8 in mode "seq".
void validateInput(const CodeRuleInput& in);

// Writes the editable fields of valid input into `rule` (trimmed and normalised); the
// organisation, the counter and its period stay, and a blank separator becomes "-".
void applyInput(model::CodeRule& rule, const CodeRuleInput& in);

struct CodeRulePage {
  std::vector<model::CodeRule> items;
  int64_t total = 0;
};

struct ImportCodeRulesInput {
  uint64_t org_id = 0;
  std::string file_name;  // not used by the import itself
  std::string file_bytes;
};

using ImportCodeRulesResult = ucbase::ImportCounts;

class CodeRuleCrud {
 public:
  explicit CodeRuleCrud(sql::DB& db);

  // The organisation's rules, paged and filtered by "prefix" (contains), "biz_type"
  // (equal to the trimmed value) and "keyword" (prefix, remark or the type's label);
  // newest first by default. Without an organisation: nothing.
  CodeRulePage FindCodeRules(const Ctx& ctx, std::optional<uint64_t> org_id,
                             const ucbase::ListQuery& lq);
  // The rule with the id in the organisation; orm::kErrRecordNotFound otherwise (also
  // without an organisation).
  model::CodeRule FindCodeRule(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  // Validates, normalises and inserts; one rule per organisation and business type.
  model::CodeRule CreateCodeRule(const Ctx& ctx, const CodeRuleInput& in);
  // Overwrites the editable fields of the organisation's rule `id`; the counter stays.
  model::CodeRule UpdateCodeRule(const Ctx& ctx, uint64_t id, const CodeRuleInput& in);
  // Deletes the organisation's rules among `ids`; others are ignored.
  void DeleteCodeRule(const Ctx& ctx, std::optional<uint64_t> org_id,
                      const std::vector<uint64_t>& ids);
  // Creates or overwrites the organisation's rules from an .xlsx file, all rows or none.
  ImportCodeRulesResult ImportCodeRules(const Ctx& ctx, const ImportCodeRulesInput& in);

 private:
  sql::DB& db_;
  const std::string label_sql_;  // the business type's label computed in SQL
};

// ---------------------------------------------------------------------------------------
// Numbering

// What numbering takes from outside; tests replace them. Empty: the system clock and
// the cryptographic random source.
struct NumberingSource {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::string()> random_tail;
};

// Locks what NextCode of the organisation and business type draws from until the
// transaction ends: the enabled rule's row, or else the fallback numbering. NextCode
// takes the lock itself; a transaction that reads other rows before it draws takes it
// first (why: ucbase::LockNumbering). Throws ValidationError for an unknown business
// type.
void LockNumbering(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                   std::string_view biz_type, const orm::TableDesc& table);
template <typename T>
void LockNumbering(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                   std::string_view biz_type) {
  LockNumbering(ctx, ex, org_id, biz_type, T::Schema());
}

// The next code for a record of `table` (whose `code` column is searched) of the
// organisation and business type, drawn in the caller's transaction `ex` after
// LockNumbering. With an enabled rule of the organisation: the rule's numbering;
// otherwise the fallback PREFIX-YYYY-NN of the type's default prefix. Throws
// ValidationError for an unknown business type, an Error wrapping
// ucbase::kErrCodeConflict when another request advanced the rule first, plain errors
// when a rule's period has no serial left or 100 random tails clashed, and the
// ValidationError of ucbase::CodesExhausted, with the type's label, when the fallback has
// no number left.
std::string NextCode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                     std::string_view biz_type, const orm::TableDesc& table,
                     const NumberingSource& source = {});
template <typename T>
std::string NextCode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                     std::string_view biz_type, const NumberingSource& source = {}) {
  return NextCode(ctx, ex, org_id, biz_type, T::Schema(), source);
}

// The codes that one long transaction, such as an import, gives the records it inserts
// of one business type, drawn ahead in a short transaction of their own (on the server
// back ends), so that the numbering is locked while they are drawn and not while the
// records go in: a record created beside the import waits for the draw alone and
// numbers after the codes drawn. With an enabled rule the rule's counter is advanced past
// the block at once; a block whose transaction failed puts it back on Release, unless
// another drawer has moved it since. Random codes are held by a row of code_locks each,
// owned by the block (ucbase::ReservationOwner), until Release, which every random
// drawer of the table steps over while the block counts as running. Without one the
// fallback numbering holds the block by a reservation (ucbase::CodeBlock) until Release.
// On SQLite the codes are drawn in the caller's transaction.
//
//   coderulecrud::CodeBlock block(db, org_id, kBizProject, model::Project::Schema());
//   db.Transaction(ctx, [&](sql::Tx& tx) {
//     std::vector<std::string> codes = block.Draw(ctx, tx, given);  // after the checks
//     ...insert the records with their codes...
//   });
//   block.Release(ctx, true);  // the destructor gives the codes back
class CodeBlock {
 public:
  CodeBlock(sql::DB& db, std::optional<uint64_t> org_id, std::string_view biz_type,
            const orm::TableDesc& table, NumberingSource source = {});
  ~CodeBlock();  // Release(ctx, false); a failure is only logged
  CodeBlock(const CodeBlock&) = delete;
  CodeBlock& operator=(const CodeBlock&) = delete;

  // The code of each record, in order: a code given (not empty) as it is, a drawn one
  // for each empty. The given codes are never drawn. `ex` is the caller's transaction.
  // Throws as NextCode does.
  std::vector<std::string> Draw(const Ctx& ctx, sql::Executor& ex,
                                const std::vector<std::string>& given);
  // Ends the block once the caller's transaction has ended: `kept` when it committed the
  // records, otherwise the codes drawn under a rule are given back.
  void Release(const Ctx& ctx, bool kept);

 private:
  struct GiveBack {
    uint64_t rule_id = 0;
    int64_t before_seq = 0;
    std::string before_key;
    int64_t after_seq = 0;
    std::string after_key;
  };
  sql::DB& db_;
  std::optional<uint64_t> org_id_;
  std::string biz_type_;
  const orm::TableDesc& table_;
  NumberingSource source_;
  std::optional<GiveBack> given_back_;  // the rule's counter before and after the draw
  std::unique_ptr<ucbase::ReservationOwner> owner_;  // of the random codes held in code_locks
  std::optional<ucbase::CodeBlock> fallback_;
};

// Four characters of A-Z0-9 from the cryptographic random source.
std::string randomCode();
// The trimmed prefix, date part and tail that are not empty, joined by the trimmed
// separator ("-" when it is blank).
std::string composeCode(std::string_view prefix, std::string_view date_part, std::string_view tail,
                        std::string_view separator);
// The date part and the reset key of a moment in the local zone.
std::string datePart(std::string_view date_format, std::chrono::system_clock::time_point t);
std::string resetKey(std::string_view reset_cycle, std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------------------
// Import parts, exposed for their tests

struct importCodeRuleRow {
  int row_no = 0;
  std::string biz_type, prefix, date_format, gen_mode, serial_length, reset_cycle, enabled, remark;
};

// The eight headers every import file must have, in the order they are checked.
const std::vector<std::string>& ImportHeaders();
// The data rows of a sheet (header row first): all-empty rows skipped, numbered by their
// position (header = 1). Throws ValidationError "导入模板缺少表头[...]".
// A cell too long to hold is refused, or held in `held` (ucbase::ReadCatalogueRows).
std::vector<importCodeRuleRow> buildImportCodeRuleRows(const std::vector<ucbase::XLSXRow>& rows,
                                                       ucbase::LengthRefusal* held = nullptr);

}  // namespace tamrel::coderulecrud
