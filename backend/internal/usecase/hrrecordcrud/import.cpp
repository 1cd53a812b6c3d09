// The HR import: one sheet of attendance or salary rows, every row checked before any is
// stored, all stored in one transaction, members created for names not yet registered.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "internal/model/member.hpp"
#include "internal/usecase/hrrecordcrud/hrrecordcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/usecase/ucbase/sheet_order.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::hrrecordcrud {
namespace {

using decimal::Decimal;
using model::HRMonthlyRecord;
using ucbase::ValidationError;

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// One data row of the sheet as read.
struct hrImportRow {
  int row_no = 0;
  std::string name, work_date, start_time, end_time, month, remark;
  Decimal work_hours, salary, social_insurance, housing_fund;
  // The first number cell that does not read as a number, with its column's label.
  std::string bad_number_label, bad_number_cell;
};

// A number cell: empty is 0; anything else must read as a number (thousands commas
// allowed). An unreadable amount is refused rather than imported as 0.
void setNumber(hrImportRow& r, Decimal& field, std::string_view label, std::string_view cell) {
  std::string plain;
  for (char c : cell) {
    if (c != ',') plain += c;
  }
  std::string_view t = utils::TrimSpace(plain);
  if (t.empty()) {
    field = Decimal();
    return;
  }
  if (auto v = Decimal::TryParse(t)) {
    field = *v;
  } else {
    field = Decimal();
    if (r.bad_number_label.empty()) {
      r.bad_number_label = std::string(label);
      r.bad_number_cell = std::string(cell);
    }
  }
}

struct hrColumnSpec {
  std::string label;
  std::vector<std::string> headers;  // the label first
  bool required = false;
  std::function<void(hrImportRow&, std::string_view)> set;
};

const std::vector<hrColumnSpec>& hrColumnSpecs(std::string_view record_type) {
  static const std::vector<hrColumnSpec> attendance = {
      {"姓名", {"姓名"}, true, [](hrImportRow& r, std::string_view v) { r.name = v; }},
      {"日期", {"日期", "考勤日期", "工作日期"}, true,
       [](hrImportRow& r, std::string_view v) { r.work_date = v; }},
      {"上班时间", {"上班时间", "上班", "签到时间", "开始时间", "上班打卡时间"}, false,
       [](hrImportRow& r, std::string_view v) { r.start_time = v; }},
      {"下班时间", {"下班时间", "下班", "签退时间", "结束时间", "下班打卡时间"}, false,
       [](hrImportRow& r, std::string_view v) { r.end_time = v; }},
      {"工作时长", {"工作时长", "工时", "出勤时长"}, true,
       [](hrImportRow& r, std::string_view v) { setNumber(r, r.work_hours, "工作时长", v); }},
      {"备注", {"备注", "说明", "备注说明", "备注信息"}, false,
       [](hrImportRow& r, std::string_view v) { r.remark = v; }},
  };
  static const std::vector<hrColumnSpec> salary = {
      {"姓名", {"姓名"}, true, [](hrImportRow& r, std::string_view v) { r.name = v; }},
      {"应付工资", {"应付工资", "工资", "工资总额"}, true,
       [](hrImportRow& r, std::string_view v) { setNumber(r, r.salary, "应付工资", v); }},
      {"社保金额", {"社保金额", "社保", "个人社保", "单位社保"}, true,
       [](hrImportRow& r, std::string_view v) { setNumber(r, r.social_insurance, "社保金额", v); }},
      {"公积金", {"公积金", "公积金金额", "住房公积金"}, true,
       [](hrImportRow& r, std::string_view v) { setNumber(r, r.housing_fund, "公积金", v); }},
      {"月份",
       {"月份", "所属月份", "期间", "年月", "工资月份", "发放月份", "社保月份", "公积金月份"},
       true,
       [](hrImportRow& r, std::string_view v) { r.month = v; }},
  };
  return record_type == kTypeAttendance ? attendance : salary;
}

bool isBlankRow(const hrImportRow& r) {
  return r.name.empty() && r.work_date.empty() && r.start_time.empty() && r.end_time.empty() &&
         r.month.empty() && r.remark.empty() && r.bad_number_label.empty() &&
         r.work_hours.IsZero() && r.salary.IsZero() && r.social_insurance.IsZero() &&
         r.housing_fund.IsZero();
}

ValidationError RowError(int row_no, std::string_view reason) {
  return ValidationError(fmt::format("第{}行{}", row_no, reason));
}

// The prepared form of a row that passed its checks.
struct preparedHRRow {
  int row_no = 0;
  std::string name, work_date, start_time, end_time, month, remark;
  Decimal work_hours, salary, social_insurance, housing_fund;
  std::optional<uint64_t> member_id;
  bool create_member = false;
};

// Members of the organisation by exact name, lowest id first: read once when the import
// starts and kept up to date with the members it creates, so that a row's look-up does
// not ask the table again per row. The new members' codes are drawn for all of them at
// once (Numbered).
class MemberResolver {
 public:
  MemberResolver(const Ctx& ctx, sql::Executor& ex, uint64_t org_id)
      : ctx_(ctx), ex_(ex), org_id_(org_id) {
    for (const model::Member& m : orm::From<model::Member>(ctx_, ex_)
                                      .Select("id, name")
                                      .Where("org_id = ?", org_id_)
                                      .Order("id asc")
                                      .Find()) {
      by_name_.emplace(m.name, m.id);  // the lowest id of a name stays
    }
  }

  std::optional<uint64_t> Find(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }

  // The codes of the members Ensure inserts, in that order, one for each name it has to.
  void Numbered(std::vector<std::string> codes) {
    codes_ = std::move(codes);
    next_code_ = 0;
  }

  // The member of the name, inserted (with the next code Numbered gave) when there is
  // still none; `created` is raised then.
  uint64_t Ensure(const std::string& name, int64_t* created) {
    if (auto id = Find(name)) return *id;
    if (next_code_ == codes_.size()) throw Error("no code drawn for a new member");
    model::Member m;
    m.code = codes_[next_code_++];
    m.org_id = org_id_;
    m.name = name;
    m.category = "employee";
    orm::Create(ctx_, ex_, m);
    by_name_.emplace(m.name, m.id);
    ++*created;
    return m.id;
  }

 private:
  const Ctx& ctx_;
  sql::Executor& ex_;
  uint64_t org_id_;
  std::vector<std::string> codes_;
  size_t next_code_ = 0;
  std::map<std::string, uint64_t, std::less<>> by_name_;
};

void resolveImportMember(MemberResolver& members, preparedHRRow& p) {
  p.member_id = members.Find(p.name);
  p.create_member = !p.member_id;
}

void refuseBadNumber(const hrImportRow& r) {
  if (!r.bad_number_label.empty()) {
    throw RowError(r.row_no, fmt::format("{}[{}]不是有效数字", r.bad_number_label, r.bad_number_cell));
  }
}

// The checks every row starts with: a name, and number cells that read as numbers.
preparedHRRow beginPreparedRow(const hrImportRow& r) {
  preparedHRRow p;
  p.row_no = r.row_no;
  p.name = Trimmed(r.name);
  if (p.name.empty()) throw RowError(r.row_no, "姓名为空，不能导入");
  refuseBadNumber(r);
  return p;
}

// The stored rows of the type and months: (member id or name, month, work date) keys.
struct StoredKeys {
  std::set<std::tuple<uint64_t, std::string, std::string>> by_member;
  std::set<std::tuple<std::string, std::string, std::string>> by_name;

  bool Has(const preparedHRRow& p) const {
    return (p.member_id && by_member.count({*p.member_id, p.month, p.work_date})) ||
           by_name.count({p.name, p.month, p.work_date});
  }
};

StoredKeys readStoredKeys(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                          std::string_view record_type, const std::set<std::string>& months) {
  StoredKeys keys;
  if (months.empty()) return keys;
  for (const HRMonthlyRecord& r :
       orm::From<HRMonthlyRecord>(ctx, ex)
           .Select("month, work_date, member_id, name")
           .Where("org_id = ? AND record_type = ? AND month IN ?", org_id, std::string(record_type),
                  std::vector<std::string>(months.begin(), months.end()))
           .Find()) {
    // Salary rows have no work date: their keys are (person, month, "").
    const std::string date = record_type == kTypeAttendance ? r.work_date : "";
    if (r.member_id) keys.by_member.insert({*r.member_id, r.month, date});
    keys.by_name.insert({Trimmed(r.name), r.month, date});
  }
  return keys;
}

std::vector<preparedHRRow> importAttendanceRows(const std::vector<hrImportRow>& rows,
                                                MemberResolver& members, std::string* latest) {
  std::vector<preparedHRRow> out;
  std::map<std::tuple<std::string, std::string, std::string>, int> first_row;
  for (const hrImportRow& r : rows) {
    preparedHRRow p = beginPreparedRow(r);
    if (r.work_hours.Sign() < 0) throw RowError(r.row_no, "工作时长不能小于 0");
    std::optional<std::string> date = normalizeImportDate(r.work_date);
    if (!date) throw RowError(r.row_no, "日期格式不正确，不能导入");
    p.work_date = *date;
    p.month = p.work_date.substr(0, 7);
    for (auto [cell, label, field] : {std::tuple{&r.start_time, "上班时间", &p.start_time},
                                      std::tuple{&r.end_time, "下班时间", &p.end_time}}) {
      std::optional<std::string> t = normalizeAttendanceTime(*cell);
      if (!t) throw RowError(r.row_no, fmt::format("{}格式不正确，请使用 HH:mm", label));
      *field = *t;
    }
    auto [it, fresh] = first_row.emplace(std::tuple{p.month, p.work_date, p.name}, r.row_no);
    if (!fresh) {
      throw ValidationError(fmt::format(
          "第{}行 姓名[{}] 日期[{}] 与文件第{}行重复，同一个人同一天只能有一条考勤，不能导入",
          r.row_no, p.name, p.work_date, it->second));
    }
    resolveImportMember(members, p);
    p.remark = Trimmed(r.remark);
    p.work_hours = r.work_hours;
    *latest = monthAfter(*latest, p.month);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<preparedHRRow> importSocialSecurityRows(const std::vector<hrImportRow>& rows,
                                                    MemberResolver& members, std::string* latest) {
  std::vector<preparedHRRow> out;
  std::map<std::pair<std::string, std::string>, int> first_row;
  for (const hrImportRow& r : rows) {
    preparedHRRow p = beginPreparedRow(r);
    if (r.salary.Sign() < 0 || r.social_insurance.Sign() < 0 || r.housing_fund.Sign() < 0) {
      throw RowError(r.row_no, "金额不能小于 0");
    }
    std::optional<std::string> month = normalizeImportMonth(r.month);
    if (!month) throw RowError(r.row_no, "月份为空或格式不正确，请使用 YYYY-MM");
    p.month = *month;
    auto [it, fresh] = first_row.emplace(std::pair{p.month, p.name}, r.row_no);
    if (!fresh) {
      throw ValidationError(fmt::format("第{}行 姓名[{}] 月份[{}] 与文件第{}行重复，不能导入",
                                        r.row_no, p.name, p.month, it->second));
    }
    resolveImportMember(members, p);
    p.salary = r.salary;
    p.social_insurance = r.social_insurance;
    p.housing_fund = r.housing_fund;
    *latest = monthAfter(*latest, p.month);
    out.push_back(std::move(p));
  }
  return out;
}

int64_t persistPreparedRows(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                            std::string_view record_type, std::vector<preparedHRRow>& rows,
                            MemberResolver& members, int64_t* created_members) {
  std::vector<HRMonthlyRecord> records;
  records.reserve(rows.size());
  for (preparedHRRow& p : rows) {
    if (p.create_member) {
      p.member_id =
          ucbase::AtRow(p.row_no, [&] { return members.Ensure(p.name, created_members); });
    }
    HRMonthlyRecord rec;
    rec.org_id = org_id;
    rec.member_id = p.member_id;
    rec.record_type = std::string(record_type);
    rec.name = p.name;
    rec.month = p.month;
    rec.work_date = p.work_date;
    rec.start_time = p.start_time;
    rec.end_time = p.end_time;
    rec.work_hours = p.work_hours;
    rec.remark = p.remark;
    rec.salary = p.salary;
    rec.social_insurance = p.social_insurance;
    rec.housing_fund = p.housing_fund;
    records.push_back(std::move(rec));
  }
  try {
    orm::CreateBatch(ctx, ex, records, 200);
  } catch (const orm::ValueTooLong& e) {
    throw ucbase::RowTooLong(rows[e.index()].row_no, e.column());
  }
  return static_cast<int64_t>(records.size());
}

std::vector<hrImportRow> buildHRImportRows(const std::vector<ucbase::XLSXRow>& rows,
                                           std::string_view record_type,
                                           ucbase::LengthRefusal* held);

std::vector<hrImportRow> parseHRWorkbook(std::string_view bytes, std::string_view record_type,
                                         ucbase::LengthRefusal* held) {
  try {
    return buildHRImportRows(ucbase::ParseXLSXFirstSheet(bytes), record_type, held);
  } catch (const ValidationError&) {
    throw;
  } catch (const Error& e) {
    if (errors::Is(e, ucbase::kErrServerBusy)) throw;
    throw ValidationError(e.message());
  }
}

// Every row after the header, numbered as in the sheet: messages name the row the user
// sees even where the writer left blank rows out of the file.
std::vector<hrImportRow> buildHRImportRows(const std::vector<ucbase::XLSXRow>& rows,
                                           std::string_view record_type,
                                           ucbase::LengthRefusal* held) {
  std::vector<hrImportRow> out;
  if (rows.empty()) return out;
  ucbase::HeaderIndex index;
  for (size_t i = 0; i < rows[0].size(); ++i) {
    index[Trimmed(rows[0][i])] = static_cast<int>(i);
  }
  const std::vector<hrColumnSpec>& specs = hrColumnSpecs(record_type);
  std::vector<std::string> header_of(specs.size());
  for (size_t k = 0; k < specs.size(); ++k) {
    for (const std::string& h : specs[k].headers) {
      if (index.count(h)) {
        header_of[k] = h;
        break;
      }
    }
    if (header_of[k].empty() && specs[k].required) {
      throw ValidationError(fmt::format("表头缺少[{}]列", specs[k].label));
    }
  }
  *held = ucbase::LengthRefusal(rows);
  for (size_t i = 1; i < rows.size(); ++i) {
    hrImportRow r;
    r.row_no = static_cast<int>(ucbase::RowNumber(rows, i));
    if (!held->Reads(r.row_no)) continue;
    for (size_t k = 0; k < specs.size(); ++k) {
      if (!header_of[k].empty()) specs[k].set(r, ucbase::RowValue(rows[i], index, header_of[k]));
    }
    if (isBlankRow(r)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

ImportResult HRRecordCrud::Import(const Ctx& ctx, const ImportInput& in) {
  try {
    ValidateRecordType(in.record_type);
  } catch (const Error& e) {
    throw ValidationError(e.message());
  }
  ucbase::ValidateImportInput(in.org_id, in.file_bytes);
  ucbase::LengthRefusal held;
  std::vector<hrImportRow> rows = parseHRWorkbook(in.file_bytes, in.record_type, &held);
  return held.Run([&] {
    if (rows.empty()) throw ValidationError("表格中没有可导入的数据");

    // The members it makes are numbered from codes drawn ahead: the numbering is locked
    // while they are drawn, not while the rows go in.
    ucbase::CodeBlock numbering(db_, model::Member::Schema(), "MBR", std::nullopt);
    ImportResult imported = db_.Transaction(ctx, [&](sql::Tx& tx) {
      // Imports of one organisation run one after the other, so that each one's duplicate
      // tests see the rows the other stored.
      ucbase::LockOrganization(ctx, tx, in.org_id);
      ImportResult result;
      MemberResolver members(ctx, tx, in.org_id);
      const bool attendance = in.record_type == kTypeAttendance;
      std::vector<preparedHRRow> prepared =
          attendance ? importAttendanceRows(rows, members, &result.latest_month)
                     : importSocialSecurityRows(rows, members, &result.latest_month);
      std::set<std::string> months;
      for (const preparedHRRow& p : prepared) months.insert(p.month);
      const StoredKeys stored = readStoredKeys(ctx, tx, in.org_id, in.record_type, months);
      for (const preparedHRRow& p : prepared) {
        if (!stored.Has(p)) continue;
        if (attendance) {
          throw ValidationError(fmt::format(
              "第{}行 姓名[{}] 日期[{}] 在系统中已有考勤记录，不能重复导入", p.row_no, p.name, p.work_date));
        }
        throw ValidationError(
            fmt::format("第{}行 姓名[{}] 月份[{}] 已存在，不能重复导入", p.row_no, p.name, p.month));
      }
      held.Throw();
      std::set<std::string, std::less<>> new_names;
      std::vector<ucbase::CodeBlockRow> numbered;
      for (const preparedHRRow& p : prepared) {
        if (p.create_member && new_names.insert(p.name).second) {
          numbered.push_back({ucbase::CurrentYear(), ""});
        }
      }
      if (!numbered.empty()) members.Numbered(numbering.Draw(ctx, tx, numbered));
      result.imported_count = persistPreparedRows(ctx, tx, in.org_id, in.record_type, prepared,
                                                  members, &result.created_member_count);
      return result;
    });
    numbering.Release(ctx);
    return imported;
  });
}

}  // namespace tamrel::hrrecordcrud
