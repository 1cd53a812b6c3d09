// The member import: the first sheet of an .xlsx file, one member per row, matched to
// the organisation's members by code, written in one transaction or not at all.
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <set>

#include "internal/usecase/membercrud/member_rules.hpp"
#include "internal/usecase/membercrud/membercrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::membercrud {

using model::Member;
using ucbase::ValidationError;

namespace {

// A column is found by the exact text of its heading once the spaces around the sheet's cell are
// trimmed, so changing one of these texts changes which files are accepted. Gender, phone, major
// and the two cost-centre columns are absent from the required list below and may be left out of a
// sheet.
constexpr std::string_view kHCode = "成员编码";
constexpr std::string_view kHName = "姓名";
constexpr std::string_view kHCategory = "类别";
constexpr std::string_view kHGender = "性别";
constexpr std::string_view kHPhone = "联系电话";
constexpr std::string_view kHIDCard = "身份证号码";
constexpr std::string_view kHTitle = "职称";
constexpr std::string_view kHPosition = "岗位";
constexpr std::string_view kHCostCenterCode = "成本中心编码";
constexpr std::string_view kHCostCenterName = "成本中心名称";
constexpr std::string_view kHEducation = "学历";
constexpr std::string_view kHMajor = "专业";
constexpr std::string_view kHHireDate = "入职日期";
constexpr std::string_view kHFirstContractDate = "第一次合同签订日期";
constexpr std::string_view kHContractCount = "合同签订次数";
constexpr std::string_view kHContractExpireDate = "合同到期日期";
constexpr std::string_view kHLeaveDate = "离职日期";

// In the order they are checked.
constexpr std::string_view kRequiredHeaders[] = {
    kHCode,     kHName,     kHCategory,          kHIDCard,        kHTitle,
    kHPosition, kHEducation, kHHireDate,         kHFirstContractDate,
    kHContractCount, kHContractExpireDate, kHLeaveDate};

// How many free codes a row without a code may step over.
constexpr int kMaxCodeCandidates = 10000;

// One data row as text, before any check of its values. The trimming of codes, the reading of the
// category and the parsing of the contract count happen later, in ImportMembers, where an error
// can name the row.
struct importMemberRow {
  int RowNo = 0;  // the sheet's row number, so that rows the file omits still count
  std::string Code, Name, Category, Gender, Phone, IDCard, Title, Position, CostCenterCode,
      CostCenterName, Education, Major, HireDate, FirstContractDate, ContractCount,
      ContractExpireDate, LeaveDate;
  // These flags tell a missing column from an empty cell: on an update a missing column leaves the
  // stored value alone, while an empty cell under an existing heading clears it.
  bool CostCenterProvided = false;
  bool GenderProvided = false;
  bool PhoneProvided = false;
  bool MajorProvided = false;

  // Looks at the texts alone. The row number and the flags are set even for a blank row, so
  // counting them would make no row empty.
  bool Empty() const {
    for (const std::string* s :
         {&Code, &Name, &Category, &Gender, &Phone, &IDCard, &Title, &Position, &CostCenterCode,
          &CostCenterName, &Education, &Major, &HireDate, &FirstContractDate, &ContractCount,
          &ContractExpireDate, &LeaveDate}) {
      if (!s->empty()) return false;
    }
    return true;
  }
};

// A cell too long to hold is held in `held`; only the rows before it are read.
std::vector<importMemberRow> ReadRows(std::string_view bytes, ucbase::LengthRefusal* held) {
  std::vector<ucbase::XLSXRow> rows = ucbase::ParseXLSXFirstSheet(bytes);
  std::vector<importMemberRow> out;
  if (rows.empty()) return out;
  ucbase::HeaderIndex index;
  for (size_t c = 0; c < rows[0].size(); ++c) {
    // A header written twice: the later column counts.
    index[std::string(utils::TrimSpace(rows[0][c]))] = static_cast<int>(c);
  }
  // Stops at the first heading missing, so a file that lacks several is told of one at a time, in
  // the order of the array.
  for (std::string_view h : kRequiredHeaders) {
    if (!index.contains(h)) throw ValidationError(fmt::format("导入模板缺少表头[{}]", h));
  }
  // The cost centre's code and name are stored as a pair; with one column alone an update would
  // leave a new code beside an old name, or the reverse.
  const bool has_cc_code = index.contains(kHCostCenterCode);
  const bool has_cc_name = index.contains(kHCostCenterName);
  if (has_cc_code != has_cc_name) {
    throw ValidationError("导入模板的[成本中心编码]与[成本中心名称]需同时提供");
  }
  *held = ucbase::LengthRefusal(rows);
  // Row 0 holds the headings, so the data starts at 1.
  for (size_t i = 1; i < rows.size(); ++i) {
    const ucbase::XLSXRow& r = rows[i];
    auto v = [&](std::string_view h) { return ucbase::RowValue(r, index, h); };
    importMemberRow row;
    row.RowNo = static_cast<int>(ucbase::RowNumber(rows, i));
    if (!held->Reads(row.RowNo)) continue;
    row.Code = v(kHCode);
    row.Name = v(kHName);
    row.Category = v(kHCategory);
    row.Gender = v(kHGender);
    row.Phone = v(kHPhone);
    row.IDCard = v(kHIDCard);
    row.Title = v(kHTitle);
    row.Position = v(kHPosition);
    row.CostCenterCode = v(kHCostCenterCode);
    row.CostCenterName = v(kHCostCenterName);
    row.Education = v(kHEducation);
    row.Major = v(kHMajor);
    row.HireDate = v(kHHireDate);
    row.FirstContractDate = v(kHFirstContractDate);
    row.ContractCount = v(kHContractCount);
    row.ContractExpireDate = v(kHContractExpireDate);
    row.LeaveDate = v(kHLeaveDate);
    row.CostCenterProvided = has_cc_code && has_cc_name;
    row.GenderProvided = index.contains(kHGender);
    row.PhoneProvided = index.contains(kHPhone);
    row.MajorProvided = index.contains(kHMajor);
    // A blank row is skipped rather than taken as the end of the sheet, so members below a gap are
    // still imported.
    if (row.Empty()) continue;
    out.push_back(std::move(row));
  }
  return out;
}

// "employee" or "external" of a category cell; nothing for other texts.
std::optional<std::string> ImportCategory(std::string_view cell) {
  // An empty cell counts as an employee, so an update with an empty category sets the member back
  // to employee as well.
  std::string_view s = utils::TrimSpace(cell);
  if (s.empty() || s == "员工" || s == kCategoryEmployee) return std::string(kCategoryEmployee);
  if (s == "外聘" || s == kCategoryExternal) return std::string(kCategoryExternal);
  return std::nullopt;
}

// A whole number of 0 or more (an optional sign, digits); nothing otherwise.
std::optional<int64_t> NonNegativeInt(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed first. "+3" gives 3; "-1",
  // "3.0", "3 " and a number too large for 64 bits all give nothing, because the whole text must
  // be read and the result must not be negative.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The query has no condition on the organisation: a code held by a member of another organisation
// counts as taken too.
bool MemberCodeExists(const Ctx& ctx, sql::Executor& ex, std::string_view code) {
  return orm::From<Member>(ctx, ex)
             .Where("code = ?", std::string(utils::TrimSpace(code)))
             .Count() > 0;
}

// The drawn code when no member has it, else the first free one after it at the same
// width of the number; a code of the file's (given by a row or drawn for one) is not free.
std::string NextFreeMemberCode(const Ctx& ctx, sql::Executor& ex,
                               const std::set<std::string, std::less<>>& file_codes,
                               const std::string& drawn) {
  // Only the part after the last dash is counted up. With a drawn "X-0007" the head is "X-", the
  // number 7 and the width 4, so the next candidates are "X-0008" and "X-0009"; past "X-9999" the
  // number simply grows to five digits.
  const size_t dash = drawn.rfind('-');
  int64_t number = 0;
  std::string_view digits;
  if (dash != std::string::npos) {
    digits = std::string_view(drawn).substr(dash + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      digits = {};
    }
  }
  // With no dash, or with something other than digits after it, there is nothing to count up, and
  // the drawn code is returned without a lookup.
  if (digits.empty()) return drawn;
  const std::string head = drawn.substr(0, dash + 1);
  // The second condition is tested before number + i is formed, so the sum cannot overflow however
  // large the drawn number is.
  for (int i = 0; i < kMaxCodeCandidates && number <= std::numeric_limits<int64_t>::max() - i;
       ++i) {
    std::string candidate =
        i == 0 ? drawn : fmt::format("{}{:0{}d}", head, number + i, digits.size());
    // The drawn code is itself in file_codes, so the first candidate is exempt from that test;
    // otherwise no drawn code could ever be used. Codes picked for earlier rows need no extra
    // list: those members are already inserted and the lookup finds them.
    if ((i == 0 || !file_codes.contains(candidate)) && !MemberCodeExists(ctx, ex, candidate)) {
      return candidate;
    }
  }
  throw ucbase::CodesExhausted(ucbase::CodeLabel(Member::Schema()));
}

// The identity-card number and the dates are brought to their stored form here, so the duplicate
// checks that follow compare like with like. The contract count is left to the caller, which has
// to report a bad one with its row.
MemberInput RowInput(const importMemberRow& row, std::string category) {
  MemberInput in;
  in.name = row.Name;
  in.category = std::move(category);
  in.gender = row.Gender;
  in.phone = row.Phone;
  in.id_card = NormalizeIDCard(row.IDCard);
  in.title = row.Title;
  in.position = row.Position;
  in.cost_center_code = row.CostCenterCode;
  in.cost_center_name = row.CostCenterName;
  in.education = row.Education;
  in.major = row.Major;
  in.hire_date = row.HireDate;
  in.first_contract_date = row.FirstContractDate;
  in.contract_expire_date = row.ContractExpireDate;
  in.leave_date = row.LeaveDate;
  NormalizeMemberInputDates(in);
  return in;
}

// The caller must already have found the code free. Every input field is written, so columns the
// sheet lacks take the values of a fresh MemberInput.
void CreateMemberTxWithCode(const Ctx& ctx, sql::Tx& tx, uint64_t org_id, const std::string& code,
                            const MemberInput& in) {
  Member m;
  m.code = code;
  m.org_id = org_id;
  ApplyMemberInput(m, in);
  orm::Create(ctx, tx, m);
}

// Loads the full member again, since the caller selected only its id, and saves it with the
// sheet's fields replaced. ApplyMemberInput is not used here because it would also overwrite the
// linked user and the remark, which the sheet does not carry.
void UpdateMemberTx(const Ctx& ctx, sql::Tx& tx, uint64_t org_id, uint64_t id,
                    const importMemberRow& row, const MemberInput& in, bool count_given) {
  Member m = orm::From<Member>(ctx, tx).Where("org_id = ? AND id = ?", org_id, id).First();
  m.name = in.name;
  m.category = in.category;
  m.id_card = in.id_card;
  m.title = in.title;
  m.position = in.position;
  m.education = in.education;
  m.hire_date = in.hire_date;
  m.first_contract_date = in.first_contract_date;
  m.contract_expire_date = in.contract_expire_date;
  m.leave_date = in.leave_date;
  if (row.GenderProvided) m.gender = in.gender;
  if (row.PhoneProvided) m.phone = in.phone;
  if (row.MajorProvided) m.major = in.major;
  if (row.CostCenterProvided) {
    m.cost_center_code = in.cost_center_code;
    m.cost_center_name = in.cost_center_name;
  }
  // An empty count cell keeps the stored count, unlike the other required columns, where an empty
  // cell overwrites.
  if (count_given) m.contract_count = in.contract_count;
  orm::Save(ctx, tx, m);
}

}  // namespace

// Every row is checked and written in turn inside a single transaction, so an error in the last
// row also undoes the rows written before it.
ImportMembersResult MemberCrud::ImportMembers(const Ctx& ctx, const ImportMembersInput& in) {
  ucbase::ValidateImportInput(in.OrgID, in.FileBytes);
  ucbase::LengthRefusal long_cell;
  std::vector<importMemberRow> rows = ReadRows(in.FileBytes, &long_cell);
  return long_cell.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    ImportMembersResult result;
    // The numbering is locked while the codes are drawn, not while the members go in.
    ucbase::CodeBlock numbering(db_, Member::Schema(), std::string(kCodePrefix), std::nullopt);
    db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Imports of one organisation run one after the other: the identity-card holders are
      // read once, so a concurrent import's members must be committed before they are.
      ucbase::LockOrganization(ctx, tx, in.OrgID);
      // This is the state before the import and is not updated as rows are written. If one row
      // changes member A's number from N1 to N2, a later row giving N1 to member B is still
      // refused, because A is listed as its holder.
      const IDCardOwners owners = LoadIDCardOwners(ctx, tx, in.OrgID);
      std::map<std::string, int, std::less<>> code_rows;
      std::map<std::string, int, std::less<>> id_card_rows;
      std::vector<ucbase::CodeBlockRow> numbered;
      numbered.reserve(rows.size());
      // One entry per row in the same order, so that drawn[i] below belongs to rows[i]; an empty
      // code asks for a number.
      for (const importMemberRow& row : rows) {
        numbered.push_back({ucbase::CurrentYear(), std::string(utils::TrimSpace(row.Code))});
      }
      const std::vector<std::string> drawn = numbering.Draw(ctx, tx, numbered);
      const std::set<std::string, std::less<>> file_codes(drawn.begin(), drawn.end());
      for (size_t i = 0; i < rows.size(); ++i) {
        const importMemberRow& row = rows[i];
        if (row.Name.empty()) throw ValidationError(fmt::format("第{}行姓名为空，不能导入", row.RowNo));
        std::optional<std::string> category = ImportCategory(row.Category);
        if (!category) {
          throw ValidationError(fmt::format("第{}行{}", row.RowNo, "成员类别仅支持 员工/外聘"));
        }
        const std::string code(utils::TrimSpace(row.Code));
        if (!code.empty()) {
          // emplace keeps the first entry, so for a code in rows 3 and 8 the message raised at row
          // 8 names row 3.
          auto [it, fresh] = code_rows.emplace(code, row.RowNo);
          if (!fresh) {
            throw ValidationError(fmt::format("第{}行成员编码[{}]与第{}行重复，不能导入", row.RowNo,
                                              code, it->second));
          }
        }
        MemberInput input = RowInput(row, std::move(*category));
        // Members without a number are allowed in any quantity, so an empty one takes part in
        // neither check.
        if (!input.id_card.empty()) {
          auto [it, fresh] = id_card_rows.emplace(input.id_card, row.RowNo);
          if (!fresh) {
            throw ValidationError(fmt::format("第{}行身份证号码[{}]与第{}行重复，不能导入",
                                              row.RowNo, input.id_card, it->second));
          }
          if (auto held = owners.find(input.id_card); held != owners.end()) {
            bool own = false;
            // Stored data may already have several holders of one number; it is enough that one of
            // them is the member this row updates. A row without a code can match none, so it is
            // refused when its number is already held.
            for (const IDCardOwner& o : held->second) {
              own = own || (!code.empty() && o.code == code);
            }
            if (!own) {
              const IDCardOwner& first = held->second.front();
              throw ValidationError(
                  fmt::format("第{}行身份证号码[{}]已存在（成员[{}]），不能重复导入", row.RowNo,
                              input.id_card, MemberLabel(first.name, first.code)));
            }
          }
        }
        const bool count_given = !row.ContractCount.empty();
        if (count_given) {
          std::optional<int64_t> n = NonNegativeInt(row.ContractCount);
          if (!n) {
            throw ValidationError(fmt::format("第{}行合同签订次数[{}]不是非负整数", row.RowNo,
                                              row.ContractCount));
          }
          input.contract_count = *n;
        }
        // A given code has three outcomes: held in this organisation, the member is updated; held
        // elsewhere, the import is refused; held by nobody, a member is created with it.
        if (!code.empty()) {
          std::optional<Member> existing = orm::From<Member>(ctx, tx)
                                               .Select("id")
                                               .Where("org_id = ? AND code = ?", in.OrgID, code)
                                               .FirstOptional();
          if (existing) {
            ucbase::AtRow(row.RowNo, [&] {
              UpdateMemberTx(ctx, tx, in.OrgID, existing->id, row, input, count_given);
            });
            ++result.updated_count;
          } else if (MemberCodeExists(ctx, tx, code)) {
            // The lookup within the organisation found nothing, so the holder lies outside it and
            // must not be changed from here.
            throw ValidationError(fmt::format("第{}行成员编码[{}]已存在于其他记录，不能重复导入",
                                              row.RowNo, code));
          } else {
            ucbase::AtRow(row.RowNo,
                          [&] { CreateMemberTxWithCode(ctx, tx, in.OrgID, code, input); });
            ++result.created_count;
          }
        } else {
          // The member is created before the next row is handled, which is what keeps two rows
          // without codes from getting the same one.
          const std::string free = NextFreeMemberCode(ctx, tx, file_codes, drawn[i]);
          ucbase::AtRow(row.RowNo, [&] { CreateMemberTxWithCode(ctx, tx, in.OrgID, free, input); });
          ++result.created_count;
        }
        ++result.imported_count;
      }
      // Called after the loop, so an error in a row before the overlong cell is reported first,
      // and still inside the transaction, so the rows already written are rolled back when it
      // throws.
      long_cell.Throw();
    });
    numbering.Release(ctx);
    return result;
  });
}

}  // namespace tamrel::membercrud
