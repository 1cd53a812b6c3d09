// Creating or overwriting an organisation's code rules from an .xlsx file.
#include <fmt/format.h>

#include <charconv>
#include <map>

#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::coderulecrud {

using model::CodeRule;
using ucbase::ValidationError;

// The order matters: buildImportCodeRuleRows takes the cell values by position in this list and
// moves v[0] to v[7] into an importCodeRuleRow. A header added or moved here needs the same change
// there.
const std::vector<std::string>& ImportHeaders() {
  static const std::vector<std::string> headers = {"业务类型",   "编号前缀", "日期格式", "生成方式",
                                                   "流水号长度", "重置周期", "启用状态", "备注"};
  return headers;
}

namespace {

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Lower case of the ASCII letters; the other accepted spellings are Chinese.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches the trimmed cell exactly, as either the code or the label of a type. The result refers
// to the entry in BizTypes(), and ImportCodeRules keeps its address while it works on the row.
const BizType& importBizTypeValue(std::string_view cell) {
  const std::string v = Trimmed(cell);
  for (const BizType& t : BizTypes()) {
    if (t.code == v || t.label == v) return t;
  }
  throw ValidationError("业务类型不支持");
}

// An empty cell means the year. Text that matches nothing is returned unchanged, so that
// validateInput refuses it: "yyyy" differs in case from "YYYY", passes through here and is refused
// there.
std::string importDateFormatValue(std::string_view cell) {
  const std::string v = Trimmed(cell);
  if (v.empty() || v == kDateYear || v == "年") return std::string(kDateYear);
  if (v == kDateYearMonth || v == "年月") return std::string(kDateYearMonth);
  if (v == kDateNone || v == "无日期") return std::string(kDateNone);
  return v;
}

// Works like importDateFormatValue: an empty cell means a yearly reset, and unknown text such as
// "每周" goes on to validateInput to be refused.
std::string importResetCycleValue(std::string_view cell) {
  const std::string v = Trimmed(cell);
  if (v.empty() || v == kResetYear || v == "按年重置") return std::string(kResetYear);
  if (v == kResetMonth || v == "按月重置") return std::string(kResetMonth);
  if (v == kResetNone || v == "不重置") return std::string(kResetNone);
  return v;
}

// Refuses nothing: a cell that is neither the random code nor text beginning with "随机" counts as
// sequential, the empty cell included. "随机码（4位）" is random by its beginning.
std::string importGenModeValue(std::string_view cell) {
  const std::string v = Trimmed(cell);
  return std::string(v == kGenRandom || v.rfind("随机", 0) == 0 ? kGenRandom : kGenSeq);
}

// There is no default here: an empty cell is refused, unlike an empty date format or reset cycle.
// Lowering the case lets "TRUE" match "true".
bool importEnabledValue(std::string_view cell) {
  const std::string v = AsciiLower(utils::TrimSpace(cell));
  if (v == "1" || v == "是" || v == "true" || v == "启用") return true;
  if (v == "0" || v == "否" || v == "false" || v == "停用") return false;
  throw ValidationError("启用状态仅支持 是/否");
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInteger(std::string_view s) {
  s = utils::TrimSpace(s);
  // std::from_chars accepts a minus sign but no plus, so a leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end of the text: "3.5" stops at the point and gives nothing. A number
  // too large for int64_t gives nothing either, through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

ValidationError RowError(int row_no, std::string_view reason) {
  return ValidationError(fmt::format("第{}行{}", row_no, reason));
}

std::vector<importCodeRuleRow> parseCodeRuleWorkbook(std::string_view bytes,
                                                     ucbase::LengthRefusal* held) {
  std::vector<ucbase::XLSXRow> rows = ucbase::ParseXLSXFirstSheet(bytes);
  // Without any row there are no headers to look for, so the import answers that there is no data
  // rather than that a header is missing.
  if (rows.empty()) return {};
  return buildImportCodeRuleRows(rows, held);
}

}  // namespace

std::vector<importCodeRuleRow> buildImportCodeRuleRows(const std::vector<ucbase::XLSXRow>& rows,
                                                       ucbase::LengthRefusal* held) {
  std::vector<importCodeRuleRow> out;
  for (ucbase::CatalogueRow& r : ucbase::ReadCatalogueRows(rows, ImportHeaders(), held)) {
    auto& v = r.values;
    out.push_back({r.row_no, std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]),
                   std::move(v[4]), std::move(v[5]), std::move(v[6]), std::move(v[7])});
  }
  return out;
}

// The whole file is one transaction: an exception at any row also undoes the rules written for the
// rows above it.
ImportCodeRulesResult CodeRuleCrud::ImportCodeRules(const Ctx& ctx,
                                                    const ImportCodeRulesInput& in) {
  ucbase::ValidateImportInput(in.org_id, in.file_bytes);
  ucbase::LengthRefusal held;
  std::vector<importCodeRuleRow> rows = parseCodeRuleWorkbook(in.file_bytes, &held);
  return held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      ImportCodeRulesResult result;
      std::map<std::string, int, std::less<>> first_row_of_type;
      for (const importCodeRuleRow& row : rows) {
        const BizType* type = nullptr;
        try {
          type = &importBizTypeValue(row.biz_type);
        } catch (const ValidationError& e) {
          throw RowError(row.row_no, e.msg());
        }
        // Duplicates are found by the type's code, not by the cell's text, so "project" in row 2
        // and "项目编码" in row 5 collide, and the message names both rows.
        const std::string code(type->code);
        if (auto it = first_row_of_type.find(code); it != first_row_of_type.end()) {
          throw ValidationError(fmt::format("第{}行业务类型[{}]与第{}行重复，不能导入", row.row_no,
                                            Trimmed(row.biz_type), it->second));
        }
        first_row_of_type.emplace(code, row.row_no);

        CodeRuleInput input;
        input.org_id = in.org_id;
        input.biz_type = code;
        input.gen_mode = importGenModeValue(row.gen_mode);
        // The length cell is read only for sequential rules; a random rule may leave it blank, and
        // whatever it holds is ignored.
        if (input.gen_mode == kGenSeq) {
          std::optional<int64_t> length = ParseInteger(row.serial_length);
          if (!length) throw RowError(row.row_no, "流水号长度格式不正确");
          input.serial_length = *length;
        }
        try {
          input.enabled = importEnabledValue(row.enabled);
        } catch (const ValidationError& e) {
          throw RowError(row.row_no, e.msg());
        }
        input.prefix = Trimmed(row.prefix);
        input.remark = Trimmed(row.remark);
        input.date_format = importDateFormatValue(row.date_format);
        input.reset_cycle = importResetCycleValue(row.reset_cycle);
        // The date format and reset cycle may still hold unknown text at this point. This check
        // refuses it before anything of the row is written, and the catch adds the row number.
        try {
          validateInput(input);
        } catch (const ValidationError& e) {
          throw RowError(row.row_no, e.msg());
        }

        // The lock lasts until the transaction ends. Drawing a code locks the same row in
        // EnabledRule, so the counter cannot move between this read and the Save below, which
        // would otherwise put an old value back.
        std::optional<CodeRule> existing =
            orm::From<CodeRule>(ctx, tx)
                .Where("org_id = ? AND biz_type = ?", in.org_id, code)
                .ForUpdate()
                .FirstOptional();
        // An existing rule keeps its counter and period, so numbering continues where it
        // stood.
        CodeRule rule = existing ? *existing : CodeRule{};
        rule.org_id = in.org_id;
        applyInput(rule, input);
        if (existing) {
          ucbase::AtRow(row.row_no, [&] { orm::Save(ctx, tx, rule); });
          ++result.updated_count;
        } else {
          ucbase::AtRow(row.row_no, [&] { orm::Create(ctx, tx, rule); });
          ++result.created_count;
        }
        ++result.imported_count;
      }
      // Called inside the transaction and after the last row, so an exception from here still
      // undoes every write of the import, while a refusal met in the loop is reported first.
      held.Throw();
      return result;
    });
  });
}

}  // namespace tamrel::coderulecrud
