/*
 * Tests the code rules in two layers: composing, dating and validating are checked as plain
 * functions, while rule maintenance, drawing and block drawing run against each configured
 * database back end. A database test stores rules through CodeRuleCrud, draws codes with NextCode
 * or CodeBlock inside a transaction, and then reads the counter and the stored projects back. The
 * clock and random tails come from a NumberingSource, so that expected codes can be written out.
 * Numbered records are projects whatever their business type, because the search for used codes
 * takes its table from the caller. Where blocks behave differently on SQLite, the expectations
 * branch on the dialect.
 */
#include "internal/usecase/coderulecrud/coderulecrud.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <set>

#include "internal/model/project.hpp"
#include "internal/usecase/ucbase/at_once_testing.hpp"
#include "platform/orm/migrate.hpp"
#include "platform/orm/orm_test_util.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::coderulecrud {
namespace {

namespace ot = orm::testing;
using model::CodeRule;
using model::Project;
using Clock = std::chrono::system_clock;

// Noon of the day in the local zone.
Clock::time_point LocalDay(int year, int month, int day) {
  // std::tm counts years from 1900 and months from 0, so 9 March 2025 becomes 125, 2 and 9.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies on that day; a fixed 0
  // could move the hour in zones that use it.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// The moment is computed once and captured by value, so repeated reads of the clock agree.
// random_tail stays empty, which leaves the real random source in use unless a test sets it.
NumberingSource At(int year, int month = 6, int day = 15) {
  NumberingSource s;
  s.now = [t = LocalDay(year, month, day)] { return t; };
  return s;
}

// Returning a marker instead of failing lets a missing exception show up as an ordinary text
// mismatch, and lets one table hold both passing and refused input.
std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(CodePartsTest, ComposeDateAndResetKey) {
  EXPECT_EQ(composeCode("PRJ", "2025", "001", "-"), "PRJ-2025-001");
  // An empty date part is dropped together with its separator, so no "PRJ--001" arises, and the
  // blank separator falls back to "-".
  EXPECT_EQ(composeCode(" PRJ ", "", "001", " "), "PRJ-001");
  EXPECT_EQ(composeCode("", "2025", "AB12", "/"), "2025/AB12");
  const auto t = LocalDay(2025, 3, 9);
  EXPECT_EQ(datePart("none", t), "");
  EXPECT_EQ(datePart("YYYY", t), "2025");
  EXPECT_EQ(datePart("YYYYMM", t), "202503");
  EXPECT_EQ(datePart("", t), "2025");
  // The empty key equals the last_reset_key of a new rule, so a rule without reset sees no change
  // of period.
  EXPECT_EQ(resetKey("none", t), "");
  EXPECT_EQ(resetKey("month", t), "202503");
  EXPECT_EQ(resetKey("year", t), "2025");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string c = randomCode();
    EXPECT_TRUE(std::regex_match(c, std::regex("[A-Z0-9]{4}"))) << c;
    seen.insert(c);
  }
  // There are 36^4 = 1,679,616 possible tails, so even one repeat among 50 is rare. The bound
  // tolerates a few and still catches a generator that is stuck or has a tiny range.
  EXPECT_GT(seen.size(), 40u);
}

TEST(ValidationTest, FirstBrokenRuleWins) {
  // Starts from input that passes and lets each case change it. The date format and reset cycle
  // stay empty here, which also shows that validation looks at the normalised values "YYYY" and
  // "year".
  auto input = [](auto change) {
    CodeRuleInput in;
    in.org_id = 1;
    in.biz_type = "project";
    in.prefix = "PRJ";
    in.gen_mode = "seq";
    in.serial_length = 3;
    change(in);
    return in;
  };
  struct Case {
    CodeRuleInput in;
    std::string want;  // "" passes
  } cases[] = {
      {input([](CodeRuleInput&) {}), ""},
      {input([](CodeRuleInput& i) {
         // Two rules are broken at once, and the expected message is that of the organisation,
         // which pins the order of the checks.
         i.org_id.reset();
         i.prefix = "";
       }),
       "未找到当前公司，无法维护编码规则"},
      {input([](CodeRuleInput& i) { i.org_id = 0; }), "未找到当前公司，无法维护编码规则"},
      {input([](CodeRuleInput& i) { i.biz_type = "Project"; }), "不支持的业务类型"},
      {input([](CodeRuleInput& i) { i.biz_type = " inspection_doc "; }), ""},
      {input([](CodeRuleInput& i) { i.prefix = " \u3000 "; }), "编号前缀不能为空"},
      {input([](CodeRuleInput& i) { i.date_format = "yyyy"; }),
       "日期格式仅支持 none、YYYY、YYYYMM"},
      {input([](CodeRuleInput& i) { i.reset_cycle = "week"; }), "重置周期仅支持 none、year、month"},
      {input([](CodeRuleInput& i) { i.serial_length = 9; }), "流水号长度需在 2 到 8 之间"},
      {input([](CodeRuleInput& i) { i.serial_length = 1; }), "流水号长度需在 2 到 8 之间"},
      {input([](CodeRuleInput& i) {
         // The upper bound itself is accepted, and the date format is trimmed before it is
         // compared.
         i.serial_length = 8;
         i.date_format = " YYYYMM ";
       }),
       ""},
      {input([](CodeRuleInput& i) {
         // The length is not checked in random mode, since normalising replaces it with 4.
         i.gen_mode = "random";
         i.serial_length = 99;
       }),
       ""},
      // Anything but "random" numbers serially and needs a valid length.
      {input([](CodeRuleInput& i) {
         i.gen_mode = "Random";
         i.serial_length = 0;
       }),
       "流水号长度需在 2 到 8 之间"},
  };
  for (const auto& c : cases) {
    std::string got = ErrorText([&] { validateInput(c.in); });
    EXPECT_EQ(got, c.want.empty() ? "(no error)" : c.want) << c.in.biz_type << " " << c.in.prefix;
  }
}

// Runs each test once per back end on tables opened empty, so ids, counters and stored codes from
// one test do not reach the next.
class CodeRuleTest : public ::testing::TestWithParam<ot::Backend> {
 protected:
  void SetUp() override {
    db_ = ot::OpenEmpty(GetParam(), {"code_rules", "projects", "code_locks"});
    // The skip leaves SetUp at once, so neither the migration nor the CRUD object touches a
    // database that is not there.
    if (!db_) GTEST_SKIP() << GetParam().env << " not set";
    orm::AutoMigrate(ctx_, *db_,
                     {&CodeRule::Schema(), &Project::Schema(), &model::CodeLock::Schema()});
    crud_ = std::make_unique<CodeRuleCrud>(*db_);
  }

  // Goes through CreateCodeRule rather than a plain insert, so the arguments are validated and
  // normalised: an empty date or reset gives "YYYY" and "year". An error reaches the caller, which
  // the duplicate test relies on.
  CodeRule Create(uint64_t org, std::string biz, std::string prefix, std::string date,
                  std::string mode, int64_t length, std::string reset, bool enabled = true) {
    CodeRuleInput in;
    in.org_id = org;
    in.biz_type = std::move(biz);
    in.prefix = std::move(prefix);
    in.date_format = std::move(date);
    in.gen_mode = std::move(mode);
    in.serial_length = length;
    in.reset_cycle = std::move(reset);
    in.enabled = enabled;
    return crud_->CreateCodeRule(ctx_, in);
  }

  // Inserts a record with a chosen code and leaves the rule's counter alone, as a hand-given or
  // imported code would.
  void AddProject(const std::string& code, std::optional<uint64_t> org = 1) {
    Project p;
    p.code = code;
    p.org_id = org;
    p.name = code;
    orm::Create(ctx_, *db_, p);
  }

  // Draws a code as a project create does and stores the project under it.
  std::string Draw(uint64_t org, const NumberingSource& at, std::string_view biz = "project") {
    // The draw and the insert share one transaction: the numbering lock lasts until the commit,
    // and the next draw finds this code stored.
    return db_->Transaction(ctx_, [&](sql::Tx& tx) {
      std::string code = NextCode<Project>(ctx_, tx, org, biz, at);
      Project p;
      p.code = code;
      p.org_id = org;
      orm::Create(ctx_, tx, p);
      return code;
    });
  }

  // Reads the stored row again, because draws change the counter in the database and not in the
  // object that Create returned.
  CodeRule Reload(uint64_t id) {
    return orm::From<CodeRule>(ctx_, *db_).Where("id = ?", id).First();
  }

  Ctx ctx_;
  ot::TestDatabase db_;
  // Declared after db_ and so destroyed before it, since the object keeps a reference to the
  // database.
  std::unique_ptr<CodeRuleCrud> crud_;
};

TEST_P(CodeRuleTest, CreateNormalisesAndKeepsOneRulePerTypeAndOrganisation) {
  CodeRuleInput in;
  in.org_id = 1;
  in.biz_type = " inspection_doc ";
  in.prefix = " JC ";
  in.gen_mode = "random";
  in.serial_length = 8;
  in.remark = " 检测 ";
  in.enabled = true;
  CodeRule r = crud_->CreateCodeRule(ctx_, in);
  CodeRule stored = Reload(r.id);
  EXPECT_EQ(stored.biz_type, "inspection_doc");
  EXPECT_EQ(stored.prefix, "JC");
  EXPECT_EQ(stored.date_mode, "YYYY");
  EXPECT_EQ(stored.reset_mode, "year");
  EXPECT_EQ(stored.gen_mode, "random");
  EXPECT_EQ(stored.seq_digits, 4);
  EXPECT_EQ(stored.separator, "-");
  EXPECT_EQ(stored.remark, "检测");
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.current_seq, 0);
  EXPECT_EQ(stored.last_reset_key, "");

  Create(1, "project", "PRJ", "", "seq", 3, "");
  // The prefix differs, but uniqueness goes by organisation and business type, so the second rule
  // is refused.
  EXPECT_EQ(ErrorText([&] { Create(1, "project", "P2", "", "seq", 3, ""); }),
            "项目编码已存在编码规则，不能重复配置");
  EXPECT_NO_THROW(Create(2, "project", "PRJ", "", "seq", 3, ""));
  // The two rules of organisation 1 and the one of organisation 2; the refused rule left no row.
  EXPECT_EQ(orm::From<CodeRule>(ctx_, *db_).Count(), 3);
}

TEST_P(CodeRuleTest, UpdateDeleteAndReadStayInsideTheOrganisation) {
  CodeRule prj = Create(1, "project", "PRJ", "YYYY", "seq", 3, "year");
  CodeRule jc = Create(1, "inspection_doc", "JC", "YYYY", "seq", 2, "year");
  CodeRule other = Create(2, "project", "X", "YYYY", "seq", 3, "year");
  // Writes a running counter and a blank separator past the CRUD layer, so the update below can
  // show that it keeps the first and repairs the second.
  orm::From<CodeRule>(ctx_, *db_)
      .Where("id = ?", prj.id)
      .Updates({{"current_seq", 5}, {"last_reset_key", "2025"}, {"separator", ""}});

  CodeRuleInput in;
  in.org_id = 1;
  in.biz_type = "project";
  in.prefix = "PJ";
  in.date_format = "none";
  in.gen_mode = "seq";
  in.serial_length = 4;
  in.reset_cycle = "none";
  // `enabled` was not set in the input, so the update also switches the rule off: omitted fields
  // are overwritten with their defaults rather than kept.
  CodeRule updated = crud_->UpdateCodeRule(ctx_, prj.id, in);
  CodeRule stored = Reload(prj.id);
  EXPECT_EQ(stored.prefix, "PJ");
  EXPECT_EQ(stored.date_mode, "none");
  EXPECT_EQ(stored.seq_digits, 4);
  EXPECT_EQ(stored.separator, "-");
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.current_seq, 5);
  EXPECT_EQ(stored.last_reset_key, "2025");
  // The returned rule carries the stored counter too, so a caller does not see it as reset to 0.
  EXPECT_EQ(updated.current_seq, 5);

  // Taking another rule's type, or a rule of another organisation, is refused.
  in.biz_type = "inspection_doc";
  EXPECT_EQ(ErrorText([&] { crud_->UpdateCodeRule(ctx_, prj.id, in); }),
            "检测单编号已存在编码规则，不能重复配置");
  in.biz_type = "project";
  EXPECT_EQ(ErrorText([&] { crud_->UpdateCodeRule(ctx_, other.id, in); }), "record not found");

  EXPECT_EQ(crud_->FindCodeRule(ctx_, 1, jc.id).prefix, "JC");
  EXPECT_EQ(ErrorText([&] { crud_->FindCodeRule(ctx_, 2, jc.id); }), "record not found");
  EXPECT_EQ(ErrorText([&] { crud_->FindCodeRule(ctx_, std::nullopt, jc.id); }), "record not found");

  // Only the first id is a rule of organisation 1. The second belongs to organisation 2 and the
  // third does not exist; both are passed over without an error.
  crud_->DeleteCodeRule(ctx_, 1, {jc.id, other.id, 12345});
  EXPECT_EQ(orm::From<CodeRule>(ctx_, *db_).Order("id").Pluck<uint64_t>("id"),
            (std::vector<uint64_t>{prj.id, other.id}));
  // Reading without an organisation finds nothing, but deleting without one is refused with a
  // message.
  EXPECT_EQ(ErrorText([&] { crud_->DeleteCodeRule(ctx_, std::nullopt, {prj.id}); }),
            "未找到当前公司，无法删除编码规则");
}

TEST_P(CodeRuleTest, ListFiltersByPrefixTypeAndKeywordOverTheLabel) {
  CodeRule prj = Create(1, "project", "P_RJ", "YYYY", "seq", 3, "year");
  CodeRule jc = Create(1, "inspection_doc", "JC", "YYYY", "seq", 2, "year");
  CodeRule dj = Create(1, "material_doc_issue", "DJ", "YYYY", "seq", 2, "year");
  Create(2, "inspection_doc", "JC", "YYYY", "seq", 2, "year");
  orm::From<CodeRule>(ctx_, *db_).Where("id = ?", dj.id).Updates({{"remark", "发料用"}});

  // Returns the ids in page order and checks the total against them, which holds only while all
  // matches fit on one page, as these few rules do.
  auto ids = [&](ucbase::Filters f, std::string order = "") {
    ucbase::ListQuery lq;
    lq.filters = std::move(f);
    lq.order = std::move(order);
    CodeRulePage page = crud_->FindCodeRules(ctx_, 1, lq);
    std::vector<uint64_t> out;
    for (const auto& r : page.items) out.push_back(r.id);
    EXPECT_EQ(page.total, static_cast<int64_t>(out.size()));
    return out;
  };
  using V = std::vector<uint64_t>;
  // The types sort as text: inspection_doc, material_doc_issue, project. The order may name a
  // column with its table.
  EXPECT_EQ(ids({}, "biz_type asc, code_rules.id asc"), (V{jc.id, dj.id, prj.id}));
  // A typed "_" is a wildcard: any one character.
  EXPECT_EQ(ids({{"prefix", "p_r"}}), (V{prj.id}));
  EXPECT_EQ(ids({{"prefix", "_"}}, "id asc"), (V{prj.id, jc.id, dj.id}));
  EXPECT_EQ(ids({{"prefix", "j"}}, "id asc"), (V{prj.id, jc.id, dj.id}));  // not organisation 2
  EXPECT_EQ(ids({{"biz_type", " inspection_doc "}}), (V{jc.id}));
  // The row stores just the code inspection_doc; the match comes from the label that the query
  // computes for it.
  EXPECT_EQ(ids({{"keyword", "检测单"}}), (V{jc.id}));
  EXPECT_EQ(ids({{"keyword", "发料"}}, "id asc"), (V{dj.id}));  // label and remark
  EXPECT_EQ(ids({{"keyword", "dj"}}), (V{dj.id}));
  EXPECT_TRUE(crud_->FindCodeRules(ctx_, std::nullopt, {}).items.empty());
}

TEST_P(CodeRuleTest, SerialNumbersRestartEachYear) {
  CodeRule r = Create(1, "project", "PRJ", "YYYY", "seq", 3, "year");
  EXPECT_EQ(Draw(1, At(2025)), "PRJ-2025-001");
  EXPECT_EQ(Draw(1, At(2025)), "PRJ-2025-002");
  // The counter stands at 2 for key "2025". The new key "2026" differs, so the serial starts again
  // at 1 and the key is stored with it.
  EXPECT_EQ(Draw(1, At(2026, 1, 2)), "PRJ-2026-001");
  CodeRule stored = Reload(r.id);
  EXPECT_EQ(stored.current_seq, 1);
  EXPECT_EQ(stored.last_reset_key, "2026");
}

TEST_P(CodeRuleTest, NumbersNeverRepeatCodesAlreadyStored) {
  // Imported PRJ-2025-005 and a fresh rule: the period starts after it.
  AddProject("PRJ-2025-005", 2);
  CodeRule r = Create(1, "project", "PRJ", "YYYY", "seq", 3, "year");
  // The stored code belongs to organisation 2 and still pushes organisation 1 to 006: under a
  // rule, used codes are searched across organisations.
  EXPECT_EQ(Draw(1, At(2025)), "PRJ-2025-006");

  // A counter at 5 for the period while 006 and 007 exist: the next free one.
  orm::From<CodeRule>(ctx_, *db_).Where("id = ?", r.id).Updates({{"current_seq", 5}});
  AddProject("PRJ-2025-007");
  // The counter alone would give 006. The codes 006 and 007 are taken, so 008 is drawn, and the
  // counter jumps to 8 instead of advancing by one.
  EXPECT_EQ(Draw(1, At(2025)), "PRJ-2025-008");
  EXPECT_EQ(Reload(r.id).current_seq, 8);
}

TEST_P(CodeRuleTest, WideSerialsMonthlyDatesAndRunningCounters) {
  CodeRule two = Create(1, "project", "PRJ", "YYYY", "seq", 2, "year");
  orm::From<CodeRule>(ctx_, *db_)
      .Where("id = ?", two.id)
      .Updates({{"current_seq", 99}, {"last_reset_key", "2025"}});
  // The serial length is a minimum width: after 99 a two-digit serial grows to 100 and is neither
  // cut nor wrapped.
  EXPECT_EQ(Draw(1, At(2025)), "PRJ-2025-100");

  // The date part follows the month while the serial runs on through the year.
  Create(1, "material_doc_issue", "FL", "YYYYMM", "seq", 2, "year");
  EXPECT_EQ(Draw(1, At(2025, 1), "material_doc_issue"), "FL-202501-01");
  EXPECT_EQ(Draw(1, At(2025, 2), "material_doc_issue"), "FL-202502-02");
  EXPECT_EQ(Draw(1, At(2026, 1), "material_doc_issue"), "FL-202601-01");

  // Without reset the counter runs across years.
  CodeRule none = Create(1, "inspection_doc", "JC", "YYYY", "seq", 2, "none");
  // last_reset_key is still empty and matches the key of a rule without reset, so 7 counts as the
  // current serial and 8 comes next.
  orm::From<CodeRule>(ctx_, *db_).Where("id = ?", none.id).Updates({{"current_seq", 7}});
  EXPECT_EQ(Draw(1, At(2025), "inspection_doc"), "JC-2025-08");
  EXPECT_EQ(Draw(1, At(2026), "inspection_doc"), "JC-2026-09");
}

TEST_P(CodeRuleTest, RandomTailsAndTheirClashLimit) {
  CodeRule r = Create(1, "inspection_doc", "JC", "YYYY", "random", 8, "year");
  const std::string code = Draw(1, At(2025), "inspection_doc");
  EXPECT_TRUE(std::regex_match(code, std::regex("JC-2025-[A-Z0-9]{4}"))) << code;
  CodeRule stored = Reload(r.id);
  // Random draws leave the counter and its period untouched, so there is no serial to give back
  // for them.
  EXPECT_EQ(stored.current_seq, 0);
  EXPECT_EQ(stored.last_reset_key, "");

  AddProject("JC-2025-AAAA");
  NumberingSource stuck = At(2025);
  int draws = 0;
  stuck.random_tail = [&] {
    ++draws;
    return std::string("AAAA");
  };
  EXPECT_EQ(ErrorText([&] { Draw(1, stuck, "inspection_doc"); }),
            "编码规则[检测单编号]连续摇号均撞号，请重试");
  EXPECT_EQ(draws, 100);
  // The 101st tail would have been free: the limit is a hundred draws.
  int n = 0;
  // The first 99 tails clash and the hundredth is free, so the last permitted draw still counts.
  // Together with the case above this fixes the limit from both sides.
  stuck.random_tail = [&] { return std::string(++n < 100 ? "AAAA" : "BBBB"); };
  EXPECT_EQ(Draw(1, stuck, "inspection_doc"), "JC-2025-BBBB");
}

// A block drawn ahead under a rule holds what drawing its codes one after the other would
// give, the codes given stepped over, with the counter advanced once past them; a block
// whose records were not stored puts the counter back, unless another drawer moved it.
TEST_P(CodeRuleTest, ABlockUnderARuleNumbersAsOneAfterTheOther) {
  // A code of another organisation, which makes the first serial of the 2025 block 004 instead of
  // 001.
  AddProject("PRJ-2025-003", 2);
  AddProject("JC-2025-AAAA");
  Create(1, "project", "PRJ", "YYYY", "seq", 3, "year");
  Create(1, "inspection_doc", "JC", "YYYY", "random", 8, "year");
  NumberingSource tails = At(2025);
  // For the random case the first two AAAA clash with the stored project and BBBB is taken; DDDD
  // is one of the given codes and is skipped, so the last record gets CCCC.
  std::vector<std::string> drawn_tails = {"AAAA", "AAAA", "BBBB", "DDDD", "CCCC"};
  size_t next_tail = 0;
  tails.random_tail = [&] { return drawn_tails[next_tail++ % drawn_tails.size()]; };
  // The cases run in order on the same rules and store no projects, so only the counter carries
  // over. In the first, 004 is drawn, 005 is given and stepped over, then 006 and 007 follow,
  // leaving 7. In the third, the new year starts at 1, but 001 is given, so 002 is drawn.
  struct Case {
    std::string biz;
    NumberingSource at;
    std::vector<std::string> given, want;
    int64_t counter;
  } cases[] = {
      {"project", At(2025), {"", "PRJ-2025-005", "", ""},
       {"PRJ-2025-004", "PRJ-2025-005", "PRJ-2025-006", "PRJ-2025-007"}, 7},
      {"project", At(2026), {"X-1"}, {"X-1"}, 7},  // nothing drawn, the counter untouched
      {"project", At(2026), {"", "PRJ-2026-001"}, {"PRJ-2026-002", "PRJ-2026-001"}, 2},
      // a tail stored or already drawn is drawn again; the counter stays
      {"inspection_doc", tails, {"", "JC-2025-DDDD", ""}, {"JC-2025-BBBB", "JC-2025-DDDD", "JC-2025-CCCC"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.front());
    CodeBlock block(*db_, 1, c.biz, Project::Schema(), c.at);
    EXPECT_EQ(db_->Transaction(ctx_, [&](sql::Tx& tx) { return block.Draw(ctx_, tx, c.given); }),
              c.want);
    // Comes after the transaction has ended; `true` keeps the counter past the block, which the
    // next check reads.
    block.Release(ctx_, true);
    const CodeRule rule = orm::From<CodeRule>(ctx_, *db_).Where("biz_type = ?", c.biz).First();
    EXPECT_EQ(rule.current_seq, c.counter);
  }

  // Blocks whose transactions fail. (On SQLite the codes are drawn in that transaction,
  // which takes them back itself.)
  const bool apart = db_->dialect().kind() != sql::Dialect::Kind::kSqlite;
  // A random code drawn ahead is held against the other drawers until the block ends.
  {
    NumberingSource e = At(2025);
    e.random_tail = [] { return std::string("EEEE"); };
    CodeBlock block(*db_, 1, "inspection_doc", Project::Schema(), e);
    EXPECT_EQ(db_->Transaction(ctx_, [&](sql::Tx& tx) { return block.Draw(ctx_, tx, {""}); }),
              std::vector<std::string>{"JC-2025-EEEE"});
    NumberingSource then_f = At(2025);
    int n = 0;
    then_f.random_tail = [&] { return std::string(n++ == 0 ? "EEEE" : "FFFF"); };
    // No project holds EEEE, so only the block's row in code_locks can keep it from this draw.
    // With that row the second tail is used; on SQLite nothing is held and EEEE is free.
    EXPECT_EQ(Draw(1, then_f, "inspection_doc"), apart ? "JC-2025-FFFF" : "JC-2025-EEEE");
    block.Release(ctx_, true);
    EXPECT_EQ(orm::From<model::CodeLock>(ctx_, *db_).Where("name LIKE ?", "%=%").Count(), 0);
  }
  // Neither the date part nor the reset depends on the time, so the blocks below can use the
  // system clock and still give fixed codes.
  CodeRule r = Create(1, "material_doc_issue", "FL", "none", "seq", 2, "none");
  // The exception rolls back the caller's transaction after the draw. Where the block was drawn in
  // a transaction of its own, the advanced counter survives that.
  auto draw_three_and_fail = [&](CodeBlock& block) {
    EXPECT_EQ(ErrorText([&] {
                db_->Transaction(ctx_, [&](sql::Tx& tx) {
                  EXPECT_EQ(block.Draw(ctx_, tx, {"", "", ""}),
                            (std::vector<std::string>{"FL-01", "FL-02", "FL-03"}));
                  throw std::runtime_error("stored nothing");
                });
              }),
              "stored nothing");
  };
  {
    CodeBlock block(*db_, 1, "material_doc_issue", Project::Schema());
    draw_three_and_fail(block);
    // While the block lives, the counter stays past its three codes. The destructor then acts as
    // Release with `false` and puts it back.
    EXPECT_EQ(Reload(r.id).current_seq, apart ? 3 : 0);
  }  // given back
  EXPECT_EQ(Reload(r.id).current_seq, 0);
  CodeBlock block(*db_, 1, "material_doc_issue", Project::Schema());
  draw_three_and_fail(block);
  // Draws while the failed block is still unreleased: the counter goes from 3 to 4 on the server
  // back ends. On SQLite the rollback already returned it to 0, so 01 comes again.
  EXPECT_EQ(Draw(1, {}, "material_doc_issue"), apart ? "FL-04" : "FL-01");
  // The counter reads 4, not the 3 that the block left, so it is not put back; doing so would hand
  // out 04 a second time. Serials 01 to 03 remain a gap.
  block.Release(ctx_, false);
  // moved on by another drawer: left as it is
  EXPECT_EQ(Reload(r.id).current_seq, apart ? 4 : 1);
}

// Random codes that a block holds stay held while the block runs, in this process or
// another one on the same database, and are drawn again once its time has passed
// unrenewed (its process ended without releasing them); the next block drawn removes
// its rows and keeps those of the block that runs.
TEST_P(CodeRuleTest, RandomCodesOfABlockThatNoLongerRunsAreDrawnAgain) {
  if (db_->dialect().kind() == sql::Dialect::Kind::kSqlite) GTEST_SKIP() << "nothing is reserved";
  // A second database handle on the same database plays the other process, so the holds must be
  // seen through the table and not through shared memory.
  std::unique_ptr<sql::DB> other = sql::DB::Open(GetParam().driver, std::getenv(GetParam().env.c_str()));
  Create(1, "inspection_doc", "JC", "YYYY", "random", 8, "year");
  // Copies of the source share one position through the pointer. A counter held by value would
  // start again in each copy of the function.
  auto tails = [](std::vector<std::string> t) {
    NumberingSource s = At(2025);
    auto next = std::make_shared<size_t>(0);
    s.random_tail = [t, next] { return t[(*next)++ % t.size()]; };
    return s;
  };
  // The distinct owners of held rows; rows with an empty owner are left out.
  auto owners = [&] {
    std::set<std::string> out;
    for (std::string& o : orm::From<model::CodeLock>(ctx_, *db_)
                              .Where("owner <> ?", std::string())
                              .Pluck<std::string>("owner")) {
      out.insert(std::move(o));
    }
    return out;
  };
  auto draw_block = [&](CodeBlock& block, sql::DB& on, size_t n) {
    return on.Transaction(ctx_, [&](sql::Tx& tx) {
      return block.Draw(ctx_, tx, std::vector<std::string>(n, ""));
    });
  };
  auto rows_of = [&](const std::string& owner) {
    return orm::From<model::CodeLock>(ctx_, *db_).Where("owner = ?", owner).Count();
  };

  CodeBlock running(*other, 1, "inspection_doc", Project::Schema(), tails({"AAAA"}));
  EXPECT_EQ(draw_block(running, *other, 1), std::vector<std::string>{"JC-2025-AAAA"});
  const std::set<std::string> first = owners();
  ASSERT_EQ(first.size(), 1u);
  CodeBlock ended(*other, 1, "inspection_doc", Project::Schema(), tails({"BBBB", "CCCC"}));
  EXPECT_EQ(draw_block(ended, *other, 2), (std::vector<std::string>{"JC-2025-BBBB", "JC-2025-CCCC"}));
  std::set<std::string> second = owners();
  // A block does not reveal its owner name, so the second one is found by taking the first away
  // from the set.
  for (const std::string& o : first) second.erase(o);
  ASSERT_EQ(second.size(), 1u);
  const std::string r = *first.begin(), e = *second.begin();
  // AAAA is held by `running` and BBBB by `ended`, so the third tail is used. The draw stores it
  // as a project, which keeps it taken from here on.
  EXPECT_EQ(Draw(1, tails({"AAAA", "BBBB", "DDDD"}), "inspection_doc"), "JC-2025-DDDD");

  // The block `ended` stands for one whose process is gone: nobody moves its time on.
  other->Exec(ctx_, "UPDATE code_locks SET lapses_at = 1 WHERE name = ?", {e});
  // AAAA is still held by the running block, but the hold on BBBB has lapsed, although its row has
  // not been removed yet.
  EXPECT_EQ(Draw(1, tails({"AAAA", "BBBB", "EEEE"}), "inspection_doc"), "JC-2025-BBBB");
  {
    CodeBlock fresh(*db_, 1, "inspection_doc", Project::Schema(), tails({"AAAA", "CCCC", "FFFF"}));
    // CCCC was held only by the lapsed block and no project was stored under it. Drawing this
    // block also clears the lapsed rows, as the two counts below show.
    EXPECT_EQ(draw_block(fresh, *db_, 1), std::vector<std::string>{"JC-2025-CCCC"});
    EXPECT_EQ(rows_of(e), 0);
    EXPECT_EQ(rows_of(r), 2);  // its own row and its code's
  }
  running.Release(ctx_, false);
  ended.Release(ctx_, false);  // nothing left to remove
  EXPECT_EQ(owners(), std::set<std::string>{});
  // The block had drawn AAAA without storing a record, so after its release the code is free
  // again.
  EXPECT_EQ(Draw(1, tails({"AAAA"}), "inspection_doc"), "JC-2025-AAAA");
}

TEST_P(CodeRuleTest, WithoutAnEnabledRuleTheBuiltInNumberingApplies) {
  // The rule is disabled, so neither its prefix SL nor its three digits appear in any code below.
  Create(1, "material_doc_receipt", "SL", "YYYY", "seq", 3, "year", /*enabled=*/false);
  AddProject("DJ-2025-05", 2);
  AddProject("PRJ-2025-03", 2);
  // Documents count within their organisation; projects across all of them.
  EXPECT_EQ(Draw(1, At(2025), "material_doc_receipt"), "DJ-2025-01");
  // Receipts and issues share the default prefix DJ and therefore one series: the receipt took 01,
  // so the issue gets 02. The stored 05 of organisation 2 affects only that organisation, whose
  // next number is 06.
  EXPECT_EQ(Draw(1, At(2025), " material_doc_issue "), "DJ-2025-02");
  EXPECT_EQ(Draw(2, At(2025), "material_doc_issue"), "DJ-2025-06");
  EXPECT_EQ(Draw(1, At(2025), "material_doc_estimate"), "YF-2025-01");
  // Projects count across organisations, so the 03 stored for organisation 2 leads to 04 here.
  EXPECT_EQ(Draw(1, At(2025)), "PRJ-2025-04");
  EXPECT_EQ(Draw(0, At(2026), "inspection_doc"), "JC-2026-01");
  EXPECT_EQ(ErrorText([&] { Draw(1, At(2025), "material_doc_stock"); }), "不支持的业务类型");
}

TEST_P(CodeRuleTest, ALostRaceIsRetriedWithAFreshRead) {
  CodeRule r = Create(1, "project", "PRJ", "YYYY", "seq", 3, "year");
  // Another request advances the counter after this one has read the rule (while it
  // takes the time): the guarded update finds it changed.
  int attempts = 0, races_to_lose = 1;
  std::vector<std::string> lost;
  auto create = [&] {
    return ucbase::RetryOnDuplicate([&] {
      ++attempts;
      try {
        return db_->Transaction(ctx_, [&](sql::Tx& tx) {
          NumberingSource src = At(2025);
          // The clock is read between reading the rule and the guarded update, which makes it the
          // place to stage the race. The change goes through the same transaction: another
          // connection would wait for the row lock held here.
          src.now = [&, t = LocalDay(2025, 6, 15)] {
            if (races_to_lose > 0) {
              --races_to_lose;
              tx.Exec(ctx_, "UPDATE code_rules SET current_seq = current_seq + 1");
            }
            return t;
          };
          std::string code = NextCode<Project>(ctx_, tx, 1, "project", src);
          Project p;
          p.code = code;
          p.org_id = 1;
          orm::Create(ctx_, tx, p);
          return code;
        });
      } catch (const Error& e) {
        lost.push_back(e.what());
        EXPECT_TRUE(errors::Is(e, ucbase::kErrCodeConflict));
        // The error must travel on, since RetryOnDuplicate repeats the attempt only when it sees
        // the conflict.
        throw;
      }
    });
  };
  // The first attempt raised the counter to 1 and failed; its rollback returned it to 0, so the
  // second attempt draws 001 and not 002.
  EXPECT_EQ(create(), "PRJ-2025-001");
  EXPECT_EQ(attempts, 2);
  EXPECT_THAT(lost, ::testing::ElementsAre("编码规则[项目编码]被并发修改: 取号冲突，请重试"));
  EXPECT_EQ(Reload(r.id).current_seq, 1);  // the losing attempt was rolled back

  attempts = 0;
  // As many lost races as there are attempts: each one fails, and the final error wraps the last
  // conflict.
  races_to_lose = 10;
  EXPECT_EQ(ErrorText(create),
            "still conflicting after 10 attempts: 编码规则[项目编码]被并发修改: 取号冲突，请重试");
  EXPECT_EQ(attempts, 10);
  // Only the project of the first call is stored; the ten failed attempts left nothing behind.
  EXPECT_EQ(orm::From<Project>(ctx_, *db_).Count(), 1);
}

TEST_P(CodeRuleTest, ParallelRequestsQueueForDistinctConsecutiveCodes) {
  // Requests that draw at the same moment wait for each other's commit: none gives up,
  // none draws a code twice and none leaves a gap, with a rule (its row is the lock) and
  // without one (the fallback's lock row is made by the first of them).
  struct Case {
    std::string biz;  // a rule numbers "project"; none numbers "material_doc_issue"
    uint64_t org;
    std::string format;
  };
  Create(1, "project", "PRJ", "YYYY", "seq", 3, "year");
  for (const Case& c :
       {Case{"project", 1, "PRJ-2025-{:03d}"}, Case{"material_doc_issue", 2, "DJ-2025-{:02d}"}}) {
    constexpr int kRequests = 40;
    auto [codes, failures] = ucbase::testing::AtOnce(kRequests, [&](int) {
      return ucbase::RetryOnDuplicate([&] {
        // Each request uses a context of its own instead of sharing the fixture's between threads.
        Ctx ctx;
        return db_->Transaction(ctx, [&](sql::Tx& tx) {
          std::string code = NextCode<Project>(ctx, tx, c.org, c.biz, At(2025));
          Project p;
          p.code = code;
          p.org_id = c.org;
          orm::Create(ctx, tx, p);
          return code;
        });
      });
    });
    EXPECT_THAT(failures, ::testing::IsEmpty()) << c.biz;
    std::set<std::string> want;
    for (int i = 1; i <= kRequests; ++i) {
      // The format is known only at run time, hence vformat. For the rule the wanted codes run
      // from 001 to 040, for the fallback from 01 to 40.
      want.insert(fmt::vformat(c.format, fmt::make_format_args(i)));
    }
    // Comparing sets finds both faults: a repeated code would leave fewer than 40 entries, and a
    // gap would bring in a number above 40.
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), want) << c.biz;
    // The two cases use different organisations, so the projects of the first do not enter the
    // count of the second.
    EXPECT_EQ(orm::From<Project>(ctx_, *db_).Where("org_id = ?", c.org).Count(), kRequests);
  }
}

// Makes one copy of each database test per back end, with the back end's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, CodeRuleTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::coderulecrud
