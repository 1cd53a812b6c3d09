#include "internal/usecase/membercrud/membercrud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/database/testing.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/membercrud/member_rules.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::membercrud {
namespace {

using database::testing::Refusal;
using model::Member;

std::string Png(size_t extra = 3) {
  return "data:image/png;base64," +
         crypto::Base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(extra, 'a'));
}

class MemberCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    uc_ = std::make_unique<MemberCrud>(*db_);
  }

  static MemberInput In(std::string name, std::string id_card = "") {
    MemberInput in;
    in.name = std::move(name);
    in.id_card = std::move(id_card);
    return in;
  }
  Member Load(uint64_t id) { return orm::From<Member>(ctx_, *db_).Where("id = ?", id).First(); }
  std::string Year() { return std::to_string(ucbase::CurrentYear()); }

  std::unique_ptr<MemberCrud> uc_;
};

TEST_P(MemberCrudTest, CreateNumbersAndNormalises) {
  MemberInput in = In("张三", " 1101 0119\t90x ");
  in.hire_date = "2024/3/5";
  in.leave_date = "45292";
  in.first_contract_date = "不详";
  Member m = uc_->CreateMember(ctx_, 1, in);
  EXPECT_EQ(m.code, "MBR-" + Year() + "-01");
  EXPECT_EQ(m.category, "employee");
  Member stored = Load(m.id);
  EXPECT_EQ(stored.id_card, "1101011990X");
  EXPECT_EQ(stored.hire_date, "2024-03-05");
  EXPECT_EQ(stored.leave_date, "2024-01-01");
  EXPECT_EQ(stored.first_contract_date, "不详");

  // the same number in any spelling is refused in the organisation, accepted elsewhere
  EXPECT_EQ(Refusal([&] { uc_->CreateMember(ctx_, 1, In("李四", "1101011990x")); }),
            "身份证号码[1101011990X]已存在（成员[张三(MBR-" + Year() + "-01)]），不能重复录入");
  EXPECT_EQ(uc_->CreateMember(ctx_, 2, In("李四", "1101011990x")).code, "MBR-" + Year() + "-02");
  // without an organisation: stored without one, never compared
  Member orphan = uc_->CreateMember(ctx_, std::nullopt, In("王五", "1101011990X"));
  EXPECT_FALSE(Load(orphan.id).org_id);

  // numbering continues past two digits and ignores other years
  orm::From<Member>(ctx_, *db_).Where("id = ?", orphan.id).Updates({{"code", "MBR-" + Year() + "-99"}});
  Member other_year;
  other_year.code = "MBR-1999-500";
  orm::Create(ctx_, *db_, other_year);
  EXPECT_EQ(uc_->CreateMember(ctx_, 1, In("赵六")).code, "MBR-" + Year() + "-100");
}

TEST_P(MemberCrudTest, UpdateChecksOnlyChangedIDCards) {
  Member a = uc_->CreateMember(ctx_, 1, In("张三", "110A"));
  Member b = uc_->CreateMember(ctx_, 1, In("李四", "110B"));
  // an older row holding b's number in another spelling
  orm::From<Member>(ctx_, *db_).Where("id = ?", a.id).Updates({{"id_card", "110 b"}});
  MemberInput keep = In("张三改", "110b");
  EXPECT_EQ(uc_->UpdateMember(ctx_, 1, a.id, keep).name, "张三改");  // unchanged number: no check
  EXPECT_EQ(Load(a.id).id_card, "110B");
  EXPECT_EQ(Refusal([&] { uc_->UpdateMember(ctx_, 1, b.id, In("李四", "110 c")); }), "");
  EXPECT_EQ(Refusal([&] { uc_->UpdateMember(ctx_, 1, b.id, In("李四", "110B")); }),
            "身份证号码[110B]已存在（成员[张三改(" + a.code + ")]），不能重复录入");

  // another organisation's member, or none at all, is not found
  for (std::optional<uint64_t> org : {std::optional<uint64_t>(2), std::optional<uint64_t>()}) {
    EXPECT_EQ(Refusal([&] { uc_->UpdateMember(ctx_, org, a.id, In("x")); }), "record not found");
    EXPECT_EQ(Refusal([&] { uc_->FindMember(ctx_, org, a.id); }), "record not found");
  }
  // code and organisation never change; fields missing from the input are emptied
  MemberInput full = In("张三");
  full.phone = "138";
  full.contract_count = 3;
  uc_->UpdateMember(ctx_, 1, a.id, full);
  Member after = uc_->UpdateMember(ctx_, 1, a.id, In("张三"));
  EXPECT_EQ(after.code, a.code);
  EXPECT_EQ(after.org_id, std::optional<uint64_t>(1));
  EXPECT_EQ(after.phone, "");
  EXPECT_EQ(after.contract_count, 0);
}

TEST_P(MemberCrudTest, ReservedSignature) {
  MemberInput in = In("张三");
  in.signature = Png();
  Member m = uc_->CreateMember(ctx_, 1, in);
  ASSERT_TRUE(Load(m.id).signature_signed_at);

  MemberInput absent = In("张三");  // no signature given: kept
  uc_->UpdateMember(ctx_, 1, m.id, absent);
  MemberDTO d = uc_->FindMember(ctx_, 1, m.id);
  EXPECT_EQ(d.signature, Png());
  EXPECT_TRUE(d.signature_valid);
  ASSERT_TRUE(d.signature_expires_at);

  MemberInput big = In("张三");
  big.signature = Png(512 * 1024);
  EXPECT_EQ(Refusal([&] { uc_->UpdateMember(ctx_, 1, m.id, big); }),
            "签名必须是 PNG 格式的 data URL: 大小超过 512 KB");
  EXPECT_EQ(Load(m.id).signature, Png());

  MemberInput cleared = In("张三");
  cleared.signature = "";
  uc_->UpdateMember(ctx_, 1, m.id, cleared);
  Member after = Load(m.id);
  EXPECT_EQ(after.signature, "");
  EXPECT_FALSE(after.signature_signed_at);
  EXPECT_FALSE(uc_->FindMember(ctx_, 1, m.id).signature_expires_at);

  // valid for 90 days after signing
  struct Case {
    int days_ago;
    bool valid;
  } cases[] = {{89, true}, {90, false}, {120, false}};
  for (const Case& k : cases) {
    orm::From<Member>(ctx_, *db_)
        .Where("id = ?", m.id)
        .Updates({{"signature", Png()},
                  {"signature_signed_at", orm::Now() - std::chrono::hours(24 * k.days_ago)}});
    MemberDTO v = uc_->FindMember(ctx_, 1, m.id);
    EXPECT_EQ(v.signature_valid, k.valid) << k.days_ago;
    if (k.days_ago > 90) {
      EXPECT_LT(*v.signature_expires_at, orm::Now());
    }
  }
}

TEST_P(MemberCrudTest, ListFiltersAndHidesImages) {
  MemberInput a = In("张三", "A1");
  a.signature = Png();
  a.major = "机械";
  uc_->CreateMember(ctx_, 1, a);
  MemberInput b = In("李四");
  b.category = "external";
  b.position = "50%_工程师";
  uc_->CreateMember(ctx_, 1, b);
  uc_->CreateMember(ctx_, 2, In("外部公司的人"));

  auto names = [&](ucbase::Filters f) {
    ucbase::ListQuery lq;
    lq.filters = std::move(f);
    lq.order = "name asc, members.id asc";
    int64_t total = 0;
    std::vector<std::string> out;
    for (const MemberDTO& d : uc_->FindMembers(ctx_, 1, lq, &total)) {
      EXPECT_EQ(d.signature, "");
      out.push_back(d.member.name);
    }
    EXPECT_EQ(total, static_cast<int64_t>(out.size()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({}), (V{"张三", "李四"}));
  EXPECT_EQ(names({{"keyword", " 外聘 "}}), V{"李四"});
  EXPECT_EQ(names({{"keyword", "员工"}}), V{"张三"});
  EXPECT_EQ(names({{"keyword", "%"}}), (V{"张三", "李四"}));
  EXPECT_EQ(names({{"keyword", "机械"}}), V{});  // the major is no keyword column
  EXPECT_EQ(names({{"id_card", "a"}}), V{"张三"});
  EXPECT_EQ(names({{"name", "李"}, {"code", "MBR"}}), V{"李四"});

  ucbase::ListQuery lq;
  int64_t total = 0;
  std::vector<MemberDTO> rows = uc_->FindMembers(ctx_, 1, lq, &total);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].signature_valid || rows[1].signature_valid);  // computed without the image
  EXPECT_TRUE(uc_->FindMembers(ctx_, std::nullopt, lq, &total).empty());
  EXPECT_EQ(total, 0);
}

TEST_P(MemberCrudTest, SignatureLinks) {
  Member m = uc_->CreateMember(ctx_, 1, In("张三"));
  EXPECT_EQ(Refusal([&] { uc_->IssueMemberSignatureToken(ctx_, 2, m.id, 9); }), "record not found");
  EXPECT_EQ(Refusal([&] { uc_->IssueMemberSignatureToken(ctx_, std::nullopt, m.id, 9); }),
            "record not found");

  model::UserSignToken first = uc_->IssueMemberSignatureToken(ctx_, 1, m.id, 9);
  model::UserSignToken second = uc_->IssueMemberSignatureToken(ctx_, 1, m.id, 9);
  EXPECT_EQ(second.token.size(), 64u);
  EXPECT_EQ(Refusal([&] { uc_->FindMemberSignatureToken(ctx_, first.token); }),
            signtoken::kErrSignTokenRevoked.text);
  SignTokenMember who = uc_->FindMemberSignatureToken(ctx_, second.token);
  EXPECT_EQ(who.member_id, m.id);
  EXPECT_EQ(who.name, "张三");

  // a member link is no user link and the other way round
  model::UserSignToken user_link = signtoken::Issue(ctx_, *db_, signtoken::kTargetUser, m.id, 9);
  EXPECT_EQ(Refusal([&] { uc_->FindMemberSignatureToken(ctx_, user_link.token); }),
            signtoken::kErrSignTokenInvalid.text);

  // an empty signature is refused and leaves the link open
  EXPECT_EQ(Refusal([&] { uc_->ConsumeMemberSignatureToken(ctx_, second.token, "  "); }),
            "请先手写签名");
  EXPECT_EQ(uc_->ConsumeMemberSignatureToken(ctx_, second.token, Png()), m.id);
  SignatureInfo info = uc_->FindMemberSignatureInfo(ctx_, m.id);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.signature, Png());
  EXPECT_EQ(Refusal([&] { uc_->ConsumeMemberSignatureToken(ctx_, second.token, Png()); }),
            signtoken::kErrSignTokenUsed.text);

  // a link whose member is gone cannot be used and stays unused
  model::UserSignToken orphan = uc_->IssueMemberSignatureToken(ctx_, 1, m.id, 9);
  orm::From<Member>(ctx_, *db_).Where("id = ?", m.id).Delete();
  EXPECT_EQ(Refusal([&] { uc_->FindMemberSignatureToken(ctx_, orphan.token); }),
            signtoken::kErrSignTokenInvalid.text);
  EXPECT_EQ(Refusal([&] { uc_->ConsumeMemberSignatureToken(ctx_, orphan.token, Png()); }),
            signtoken::kErrSignTokenInvalid.text);
  EXPECT_FALSE(
      orm::From<model::UserSignToken>(ctx_, *db_).Where("id = ?", orphan.id).First().used_at);
}

TEST_P(MemberCrudTest, SignerLookups) {
  Member foreign = uc_->CreateMember(ctx_, 2, In("张三"));
  Member first = uc_->CreateMember(ctx_, 1, In("张三"));
  uc_->CreateMember(ctx_, 1, In("张三"));
  Member li = uc_->CreateMember(ctx_, 1, In(" 李四 "));

  auto signer = [&](std::optional<uint64_t> org, std::string name, std::optional<uint64_t> id) {
    std::optional<Member> m = FindMemberForSigner(ctx_, *db_, org, name, id);
    return m ? m->id : 0;
  };
  EXPECT_EQ(signer(1, " 张三 ", foreign.id), first.id);  // a foreign id falls back to the name
  EXPECT_EQ(signer(1, "", li.id), li.id);
  EXPECT_EQ(signer(std::nullopt, "", foreign.id), foreign.id);
  EXPECT_EQ(signer(std::nullopt, "张三", std::nullopt), 0u);
  EXPECT_EQ(signer(1, "王五", 999999), 0u);

  std::map<uint64_t, std::string> names =
      FindMemberNamesByIDs(ctx_, *db_, 1, {li.id, foreign.id, 999999});
  EXPECT_EQ(names, (std::map<uint64_t, std::string>{{li.id, "李四"}}));
  EXPECT_TRUE(FindMemberNamesByIDs(ctx_, *db_, 1, {}).empty());
  EXPECT_EQ(FindMemberNamesByIDs(ctx_, *db_, std::nullopt, {foreign.id}).size(), 1u);
}

TEST_P(MemberCrudTest, DeleteGuardAndAttachments) {
  Member a = uc_->CreateMember(ctx_, 1, In("张三"));
  Member b = uc_->CreateMember(ctx_, 1, In(""));
  Member free = uc_->CreateMember(ctx_, 1, In("无引用"));
  model::Project mine;
  mine.code = "PRJ-M-1";
  mine.org_id = 1;
  orm::Create(ctx_, *db_, mine);
  model::Project foreign;
  foreign.code = "PRJ-M-2";
  foreign.org_id = 2;
  orm::Create(ctx_, *db_, foreign);
  auto sheet_line = [&](uint64_t project, uint64_t member) {
    model::ProjectMember pm;
    pm.project_id = project;
    pm.member_id = member;
    orm::Create(ctx_, *db_, pm);
  };
  sheet_line(mine.id, a.id);
  sheet_line(foreign.id, a.id);  // another organisation's sheet does not count
  for (uint64_t m : {a.id, a.id, b.id}) {
    model::WorkLogTask t;
    t.work_log_id = 1;
    t.operator_member_id = m;
    orm::Create(ctx_, *db_, t);
  }
  model::HRMonthlyRecord hr;
  hr.org_id = 1;
  hr.member_id = b.id;
  hr.record_type = "attendance";
  orm::Create(ctx_, *db_, hr);

  EXPECT_EQ(Refusal([&] { uc_->DeleteMember(ctx_, 1, {a.id}); }),
            "研发人员「张三」已被引用，不能删除：项目成员 1 条、研发日志派工 2 条。"
            "请先在项目中移除该人员，或删除相关研发日志/月度人员记录后再删除。");
  // the whole delete is refused; a member without a name is named by its code
  EXPECT_EQ(Refusal([&] { uc_->DeleteMember(ctx_, 1, {free.id, b.id, a.id}); }),
            "研发人员「张三、" + b.code + "」已被引用，不能删除：项目成员 1 条、研发日志派工 3 条、"
            "月度人员记录 1 条。请先在项目中移除该人员，或删除相关研发日志/月度人员记录后再删除。");
  EXPECT_EQ(orm::From<Member>(ctx_, *db_).Count(), 3);

  // another organisation, or none, deletes nothing and learns nothing of the references:
  // its ids are not found
  EXPECT_EQ(Refusal([&] { uc_->DeleteMember(ctx_, 2, {free.id}); }), "record not found");
  EXPECT_EQ(Refusal([&] { uc_->DeleteMember(ctx_, 2, {a.id, b.id}); }), "record not found");
  uc_->DeleteMember(ctx_, std::nullopt, {free.id});
  EXPECT_EQ(Load(free.id).name, "无引用");
  EXPECT_EQ(orm::From<Member>(ctx_, *db_).Count(), 3);

  // the member's attachments go with it; another owner's stay
  auto attach = [&](std::string owner, uint64_t id) {
    model::Attachment at;
    at.org_id = 1;
    at.owner_type = std::move(owner);
    at.owner_id = id;
    at.file_url = "/uploads/no-such-file-" + std::to_string(id) + ".pdf";
    orm::Create(ctx_, *db_, at);
  };
  attach("member", free.id);
  attach("material", free.id);
  uc_->DeleteMember(ctx_, 1, {free.id, 999999});
  EXPECT_EQ(orm::From<Member>(ctx_, *db_).Where("id = ?", free.id).Count(), 0);
  EXPECT_EQ(orm::From<model::Attachment>(ctx_, *db_).Where("owner_type = ?", "member").Count(), 0);
  EXPECT_EQ(orm::From<model::Attachment>(ctx_, *db_).Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, MemberCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

// ---------------------------------------------------------------------------------------
// Import

// Writes the rows (row 1 first) as the first sheet with openpyxl: a JSON number stays a
// number, null leaves the cell unwritten (a row of nulls is not stored at all).
constexpr const char* kWriteSheet = R"(
import sys, json, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
for r, row in enumerate(json.loads(sys.argv[2])):
    for c, v in enumerate(row):
        if v is not None:
            ws.cell(row=r + 1, column=c + 1, value=v)
wb.save(sys.argv[1])
)";

const std::vector<std::string> kHeader = {
    "成员编码", "姓名",     "类别",     "性别",     "身份证号码",         "职称",
    "岗位",     "学历",     "入职日期", "第一次合同签订日期", "合同签订次数", "合同到期日期",
    "离职日期"};

// A cell: text, number or unwritten.
struct Cell {
  enum Kind { kText, kNumber, kNone } kind = kText;
  std::string text;
  double number = 0;
  Cell(const char* s) : text(s) {}  // NOLINT: rows are written as literals
  Cell(std::string s) : text(std::move(s)) {}  // NOLINT
  Cell(double n) : kind(kNumber), number(n) {}  // NOLINT
  static Cell None() {
    Cell c("");
    c.kind = kNone;
    return c;
  }
};
using Sheet = std::vector<std::vector<Cell>>;

class MemberImportTest : public MemberCrudTest {
 protected:
  void SetUp() override {
    if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    MemberCrudTest::SetUp();
  }

  std::string Workbook(const Sheet& rows) {
    json::Writer w;
    w.BeginArray();
    for (const auto& row : rows) {
      w.BeginArray();
      for (const Cell& c : row) {
        if (c.kind == Cell::kNone) {
          w.Null();
        } else if (c.kind == Cell::kNumber) {
          w.Double(c.number);
        } else {
          w.String(c.text);
        }
      }
      w.EndArray();
    }
    w.EndArray();
    auto r = ucbase::testing::RunPython(kWriteSheet, {dir_.File("m.xlsx"), w.Take()});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir_.Read("m.xlsx");
  }
  // The header plus the rows.
  Sheet WithHeader(std::vector<std::vector<Cell>> rows, std::vector<std::string> header = kHeader) {
    Sheet s;
    s.emplace_back(header.begin(), header.end());
    for (auto& r : rows) s.push_back(std::move(r));
    return s;
  }
  ImportMembersResult Import(const Sheet& rows, uint64_t org = 1) {
    return uc_->ImportMembers(ctx_, {org, "m.xlsx", Workbook(rows)});
  }
  std::string ImportError(const Sheet& rows, uint64_t org = 1) {
    return Refusal([&] { Import(rows, org); });
  }
  // A row of the standard header: code, name, category, id card, then the rest empty.
  static std::vector<Cell> Row(std::string code, std::string name, std::string category = "",
                               std::string id_card = "") {
    return {code, name, category, "", id_card, "", "", "", "", "", "", "", ""};
  }
  std::vector<Member> All() { return orm::From<Member>(ctx_, *db_).Order("id").Find(); }

  ucbase::testing::TempDir dir_;
};

TEST_P(MemberImportTest, RefusesBadFiles) {
  auto without = [](std::string_view h) {
    std::vector<std::string> out;
    for (const auto& x : kHeader) {
      if (x != h) out.push_back(x);
    }
    return out;
  };
  std::vector<std::string> half_cost_center = kHeader;
  half_cost_center.push_back("成本中心编码");
  struct Case {
    Sheet sheet;
    std::string error;
  } cases[] = {
      {WithHeader({Row("", "张三")}, without("离职日期")), "导入模板缺少表头[离职日期]"},
      {WithHeader({Row("", "张三")}, without("成员编码")), "导入模板缺少表头[成员编码]"},
      {WithHeader({Row("", "张三")}, half_cost_center),
       "导入模板的[成本中心编码]与[成本中心名称]需同时提供"},
      {WithHeader({}), "表格中没有可导入的数据"},
      {WithHeader({Row("", ""), {"  "}}), "表格中没有可导入的数据"},
      {WithHeader({Row("", "张三", "Employee")}), "第2行成员类别仅支持 员工/外聘"},
      {WithHeader({Row("", "张三"), Row("X1", "")}), "第3行姓名为空，不能导入"},
      // a row without cells is not stored by openpyxl; the sheet's number still counts it
      {WithHeader({Row("", "张三"), {Cell::None()}, Row("X1", "")}), "第4行姓名为空，不能导入"},
      {WithHeader({Row("C1", "张三"), Row("C1", "李四")}), "第3行成员编码[C1]与第2行重复，不能导入"},
      {WithHeader({Row("", "张三", "", "11 0x"), Row("", "李四", "", "110X")}),
       "第3行身份证号码[110X]与第2行重复，不能导入"},
  };
  for (const Case& k : cases) EXPECT_EQ(ImportError(k.sheet), k.error);
  for (std::string bad : {"-1", "2.5", "两次"}) {
    std::vector<Cell> r = Row("", "张三");
    r[10] = bad;
    EXPECT_EQ(ImportError(WithHeader({r})), "第2行合同签订次数[" + bad + "]不是非负整数");
  }
  EXPECT_EQ(Refusal([&] { uc_->ImportMembers(ctx_, {0, "m.xlsx", "x"}); }), "未找到当前公司，无法导入");
  EXPECT_EQ(Refusal([&] { uc_->ImportMembers(ctx_, {1, "m.xlsx", ""}); }), "导入文件不能为空");
  EXPECT_TRUE(All().empty());
}

TEST_P(MemberImportTest, CreatesAndUpdatesByCode) {
  std::vector<Cell> a = Row("", "张三", "员工", "1101 0119 90x");
  a[3] = "男";
  a[8] = 45292.0;
  a[9] = "2024/3/5";
  a[10] = 2.0;
  std::vector<Cell> b = Row("EXT-1", "李四", "外聘");
  std::vector<Cell> c = Row("", "王五", "employee");
  ImportMembersResult r = Import(WithHeader({a, b, c}));
  EXPECT_EQ(r.imported_count, 3);
  EXPECT_EQ(r.created_count, 3);
  EXPECT_EQ(r.updated_count, 0);
  std::vector<Member> m = All();
  ASSERT_EQ(m.size(), 3u);
  const std::string y = std::to_string(ucbase::CurrentYear());
  EXPECT_EQ(m[0].code, "MBR-" + y + "-01");
  EXPECT_EQ(m[0].id_card, "1101011990X");
  EXPECT_EQ(m[0].hire_date, "2024-01-01");
  EXPECT_EQ(m[0].first_contract_date, "2024-03-05");
  EXPECT_EQ(m[0].contract_count, 2);
  EXPECT_EQ(m[0].gender, "男");
  EXPECT_EQ(m[1].code, "EXT-1");
  EXPECT_EQ(m[1].category, "external");
  EXPECT_EQ(m[2].code, "MBR-" + y + "-02");

  // the second run: the coded row updates (an empty count keeps, a missing column
  // keeps), the uncoded row with a number is a duplicate of the first
  std::vector<std::string> no_gender;
  for (const auto& h : kHeader) {
    if (h != "性别") no_gender.push_back(h);
  }
  auto drop_gender = [](std::vector<Cell> row) {
    row.erase(row.begin() + 3);
    return row;
  };
  std::vector<Cell> a2 = Row(m[0].code, "张三丰", "", "1101011990X");
  a2[10] = "";
  r = Import(WithHeader({drop_gender(a2)}, no_gender));
  EXPECT_EQ(r.updated_count, 1);
  Member updated = All()[0];
  EXPECT_EQ(updated.name, "张三丰");
  EXPECT_EQ(updated.gender, "男");
  EXPECT_EQ(updated.contract_count, 2);
  EXPECT_EQ(updated.hire_date, "");  // an empty date cell clears

  EXPECT_EQ(ImportError(WithHeader({Row("", "某人", "", "1101011990x")})),
            "第2行身份证号码[1101011990X]已存在（成员[张三丰(MBR-" + y + "-01)]），不能重复导入");
  // a row with the holder's code may carry the number; the gender column clears now
  r = Import(WithHeader({Row(m[0].code, "张三丰", "", "1101011990x"), Row("", "王五")}));
  EXPECT_EQ(r.updated_count, 1);
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(All()[0].gender, "");

  // a code of another organisation, and an error after good rows, store nothing
  uc_->CreateMember(ctx_, 2, In("别家"));
  const std::string foreign = All().back().code;
  const size_t before = All().size();
  EXPECT_EQ(ImportError(WithHeader({Row("", "新人"), Row(foreign, "别家")})),
            "第3行成员编码[" + foreign + "]已存在于其他记录，不能重复导入");
  EXPECT_EQ(All().size(), before);
}

TEST_P(MemberImportTest, DrawnCodesFollowEveryOrganisationsCodes) {
  const std::string y = std::to_string(ucbase::CurrentYear());
  Member taken;
  taken.code = "MBR-" + y + "-01";
  taken.org_id = 2;
  orm::Create(ctx_, *db_, taken);
  // a code given in a row counts for the rows after it
  Import(WithHeader({Row("MBR-" + y + "-3", "甲"), Row("", "乙")}));
  std::vector<Member> m = All();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2].code, "MBR-" + y + "-04");
}

// A row without a code never draws the code that another row of the file names, before or
// after it: both people are stored, each under their own code, and none is updated.
TEST_P(MemberImportTest, DrawnCodesStepOverTheCodesOfTheFile) {
  const std::string y = std::to_string(ucbase::CurrentYear());
  auto code = [&](int n) { return fmt::format("MBR-{}-{:02d}", y, n); };
  Member other;  // another organisation's: the file's drawing starts at 02
  other.code = code(1);
  other.org_id = 2;
  orm::Create(ctx_, *db_, other);
  struct Case {
    std::vector<std::vector<Cell>> rows;
    std::vector<std::pair<std::string, std::string>> stored;  // name, code, in row order
  } cases[] = {
      {{Row("", "自动甲"), Row(code(2), "显式乙")}, {{"自动甲", code(3)}, {"显式乙", code(2)}}},
      {{Row(code(2), "显式乙"), Row("", "自动甲")}, {{"显式乙", code(2)}, {"自动甲", code(3)}}},
      {{Row("", "甲"), Row(code(2), "乙"), Row("", "丙")},
       {{"甲", code(3)}, {"乙", code(2)}, {"丙", code(4)}}},
      // the code a later blank row would reach, and one written after it
      {{Row("", "甲"), Row("", "乙"), Row(code(3), "丙"), Row(code(5), "丁"), Row("", "戊")},
       {{"甲", code(2)}, {"乙", code(4)}, {"丙", code(3)}, {"丁", code(5)}, {"戊", code(6)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    db_->Exec(ctx_, "DELETE FROM members WHERE org_id = 1");
    ImportMembersResult r = Import(WithHeader(c.rows));
    EXPECT_EQ(r.created_count, static_cast<int64_t>(c.rows.size()));
    EXPECT_EQ(r.updated_count, 0);
    std::vector<std::pair<std::string, std::string>> stored;
    for (const Member& m : All()) {
      if (m.org_id == std::optional<uint64_t>(1)) stored.emplace_back(m.name, m.code);
    }
    EXPECT_EQ(stored, c.stored);
  }
}

// Rows without a code draw their numbers from one read of the member codes, however many
// there are, counting on past the codes that rows before them brought.
TEST_P(MemberImportTest, DrawnCodesComeFromOneReadOfTheCodes) {
  const std::string y = std::to_string(ucbase::CurrentYear());
  auto reads = [&](int first, int count) {
    std::vector<std::vector<Cell>> rows;
    for (int i = first; i < first + count; ++i) rows.push_back(Row("", "成员" + std::to_string(i)));
    rows[1] = Row("MBR-" + y + "-" + std::to_string(first + 50), "带编码");
    const std::string file = Workbook(WithHeader(rows));
    ImportMembersResult r;
    // (not the reservations of the numbering in code_locks, read once too)
    const int selects = database::testing::SelectsRunBy(
        *db_, " LIKE ", [&] { r = uc_->ImportMembers(ctx_, {1, "m.xlsx", file}); }, "code_locks");
    EXPECT_EQ(r.created_count, count);
    return selects;
  };
  const int few = reads(0, 3);
  EXPECT_LE(few, 1);
  EXPECT_EQ(reads(3, 30), few);
  std::vector<Member> m = All();
  ASSERT_EQ(m.size(), 33u);
  EXPECT_EQ(m[0].code, "MBR-" + y + "-01");
  EXPECT_EQ(m[2].code, "MBR-" + y + "-51");
  EXPECT_EQ(m[3].code, "MBR-" + y + "-52");
  EXPECT_EQ(m[4].code, "MBR-" + y + "-53");
  EXPECT_EQ(m[5].code, "MBR-" + y + "-54");
  EXPECT_EQ(m[32].code, "MBR-" + y + "-81");
}

// An import draws its codes ahead: a member created while the import's members go in, in
// the same organisation, is not held back and numbers after them. An import refused after
// the codes were drawn gives them back. (On SQLite the one writing connection runs the two
// one after the other.)
TEST_P(MemberImportTest, AMemberCreatedBesideAnImportNumbersAfterItsCodes) {
  database::testing::TruncateTables(*db_, {"members"});
  auto code = [&](int n) { return fmt::format("MBR-{}-{:02d}", Year(), n); };
  const std::string file = Workbook(WithHeader({Row("", "甲"), Row(code(5), "乙"), Row("", "丙")}));
  std::string beside;
  auto create = [&] { return uc_->CreateMember(ctx_, 1, In("旁边")).code; };
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) {
    uc_->ImportMembers(ctx_, {1, "m.xlsx", file});
    beside = create();
  } else {
    EXPECT_TRUE(database::testing::EndsBesideTheInserts(
        *db_, "members", std::chrono::seconds(30),
        [&] { uc_->ImportMembers(ctx_, {1, "m.xlsx", file}); }, [&] { beside = create(); }))
        << "the creation waited for the import";
  }
  EXPECT_EQ(beside, code(7));
  std::vector<std::pair<std::string, std::string>> stored;
  for (const Member& m : orm::From<Member>(ctx_, *db_).Order("code").Find()) {
    stored.emplace_back(m.name, m.code);
  }
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{
                        {"甲", code(1)}, {"乙", code(5)}, {"丙", code(6)}, {"旁边", code(7)}}));
  EXPECT_EQ(ImportError(WithHeader({Row("", "丁"), Row("", "戊", "临时")})),
            "第3行成员类别仅支持 员工/外聘");
  EXPECT_EQ(create(), code(8));
  EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%@%").Count(), 0);
}

// Two imports of one organisation carrying the same identity cards run one after the
// other: the later one reads the members the earlier stored and refuses its first row,
// instead of both passing the check and storing every card twice.
TEST_P(MemberImportTest, ConcurrentImportsStoreAnIdentityCardOnce) {
  db_->Exec(ctx_, "INSERT INTO organizations (id, name, code) VALUES (1, 'A', 'ORG-A')");
  const char* prefix[2] = {"A", "B"};
  std::string files[2];
  for (int f = 0; f < 2; ++f) {
    std::vector<std::vector<Cell>> rows;
    for (int i = 0; i < 60; ++i) {
      rows.push_back(Row(fmt::format("{}-{:03d}", prefix[f], i), fmt::format("人员{}", i), "",
                         fmt::format("11010119900101{:04d}", i)));
    }
    files[f] = Workbook(WithHeader(rows));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    db_->Exec(ctx_, "DELETE FROM members");
    std::string errors[2];
    std::thread imports[2];
    for (int i = 0; i < 2; ++i) {
      imports[i] = std::thread([&, i] {
        errors[i] = Refusal([&] { uc_->ImportMembers(ctx_, {1, "m.xlsx", files[i]}); });
      });
    }
    for (auto& t : imports) t.join();
    ASSERT_EQ(errors[0].empty() + errors[1].empty(), 1) << errors[0] << " / " << errors[1];
    const int stored = errors[0].empty() ? 0 : 1;
    EXPECT_EQ(errors[1 - stored],
              fmt::format(
                  "第2行身份证号码[110101199001010000]已存在（成员[人员0({}-000)]），不能重复导入",
                  prefix[stored]));
    EXPECT_EQ(All().size(), 60u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MemberImportTest,
                         ::testing::ValuesIn(database::testing::Backends()),
                         [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::membercrud
