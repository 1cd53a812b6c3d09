/*
 * Runs the signing links of a work log against a migrated test database on several back ends:
 * issuing, signing, reissuing, expiry, revocation and finding a signer's member record. The
 * fixture stores one log with four task rows, and the tests then drive it through short-lived
 * WorkLogCrud objects, so state passes from step to step through the database. Where a situation
 * cannot be reached quickly by calls, such as an expired link, a test edits the row itself. Steps
 * within a test depend on their order, since later checks reuse tokens and statuses left by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {
namespace {

namespace ot = orm::testing;
using database::testing::Refusal;

// Compared as a whole string after signing, so the tests rely on the signature being stored
// unchanged.
const std::string kPNG = "data:image/png;base64,iVBORw0KGgpzaWdu";

class WorkLogSignTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    model::Organization org;
    org.code = "ORG-S";
    org.name = "衡川";
    orm::Create(ctx_, *db_, org);
    model::Project p;
    p.code = "PRJ-S";
    p.name = "签字项目";
    p.org_id = org.id;
    orm::Create(ctx_, *db_, p);
    org_ = org.id;
    model::WorkLog log;
    log.project_id = p.id;
    log.code = "RZ-2025-01";
    log.work_date = "2025-01-10";
    orm::Create(ctx_, *db_, log);
    log_ = log.id;
    // A with blanks around him on the principal row, B, A again and an empty operator
    int seq = 0;
    for (auto [op, duty] : std::initializer_list<std::pair<const char*, const char*>>{
             {" A ", "principal"}, {"B", "collaborator"}, {"A", "collaborator"}, {"", "collaborator"}}) {
      model::WorkLogTask t;
      t.work_log_id = log_;
      t.seq = ++seq;
      t.operator_name = op;
      t.duty_type = duty;
      orm::Create(ctx_, *db_, t);
    }
  }
  // Writes the column directly instead of calling EffectWorkLog or UneffectWorkLog, so a test can
  // switch the status either way without their checks.
  void SetStatus(std::string_view status) {
    orm::From<model::WorkLog>(ctx_, *db_).Where("id = ?", log_).Updates({{"status", std::string(status)}});
  }
  std::map<std::string, WorkLogSignTask> Tasks() { return Tasks(log_); }
  std::map<std::string, WorkLogSignTask> Tasks(uint64_t log) {
    std::map<std::string, WorkLogSignTask> out;
    // Keyed by signer name, so two entries with one name would collapse into the last. Tests that
    // care about the number of signers check the size of the list instead.
    for (WorkLogSignTask& t : crud().ListWorkLogSignTasks(ctx_, log)) out[t.signer_name] = t;
    return out;
  }
  WorkLogCrud crud() { return WorkLogCrud(*db_); }

  uint64_t org_ = 0, log_ = 0;
};

TEST_P(WorkLogSignTest, IssueSignAndIssueAgain) {
  EXPECT_EQ(Refusal([&] { crud().IssueWorkLogSignTask(ctx_, log_, "A", 1); }), kErrWorkLogNotEffective.text);
  SetStatus("effective");
  // The row says "A", so "a" is not a listed signer: case counts.
  EXPECT_EQ(Refusal([&] { crud().IssueWorkLogSignTask(ctx_, log_, "a", 1); }), kErrSignerNotListed.text);
  // A blank name is refused although one row has an empty operator; such a row adds no signer.
  EXPECT_EQ(Refusal([&] { crud().IssueWorkLogSignTask(ctx_, log_, "  ", 1); }), kErrSignerNotListed.text);
  EXPECT_EQ(Refusal([&] { crud().IssueWorkLogSignTask(ctx_, 999999, "A", 1); }), "record not found");

  std::vector<WorkLogSignTask> none = crud().ListWorkLogSignTasks(ctx_, log_);
  // Four rows give two signers: " A " and "A" become one after trimming, B is the second, and the
  // empty operator drops out.
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].signer_name, "A");
  EXPECT_EQ(none[1].signer_name, "B");
  EXPECT_EQ(none[0].status, "none");

  WorkLogSignTask first = crud().IssueWorkLogSignTask(ctx_, log_, " A ", 1);
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_FALSE(first.reset);
  WorkLogSignTask second = crud().IssueWorkLogSignTask(ctx_, log_, "A", 2);
  // The flag reports that an earlier link was replaced; the first issue for A had nothing to
  // replace and left it false.
  EXPECT_TRUE(second.reset);
  // the old link no longer exists
  EXPECT_EQ(Refusal([&] { crud().FindSignTaskByToken(ctx_, first.token); }), "签名链接无效");
  EXPECT_EQ(Refusal([&] { crud().FindSignTaskByToken(ctx_, " "); }), "签名链接无效");
  EXPECT_EQ(Tasks()["A"].status, "pending");
  EXPECT_EQ(Tasks()["A"].token, second.token);
  EXPECT_EQ(Tasks()["B"].status, "none");
  // One row after two issues: the second replaced the first instead of standing beside it, and B
  // has no row until a link is issued.
  EXPECT_EQ(orm::From<model::UserSignToken>(ctx_, *db_).Where("target_id = ?", log_).Count(), 1);

  // a draft log refuses signing and the link stays open
  SetStatus("draft");
  // The same token signs successfully further down, which shows that a refused attempt does not
  // use the link up.
  EXPECT_EQ(Refusal([&] { crud().SignWorkLogByToken(ctx_, second.token, kPNG, "/uploads/s.png"); }),
            kErrWorkLogNotEffective.text);
  SetStatus("effective");
  EXPECT_EQ(Refusal([&] { crud().SignWorkLogByToken(ctx_, second.token, " ", ""); }), "请先手写签名");
  model::UserSignToken signed_row = crud().SignWorkLogByToken(ctx_, second.token, kPNG, "/uploads/s.png");
  EXPECT_TRUE(signed_row.used_at);
  EXPECT_EQ(signed_row.signature, kPNG);
  // A link works once. The earlier success set used_at, and that decides the message here.
  EXPECT_EQ(Refusal([&] { crud().SignWorkLogByToken(ctx_, second.token, kPNG, ""); }), "签名链接已使用");
  EXPECT_EQ(Tasks()["A"].status, "signed");
  EXPECT_TRUE(Tasks()["A"].signed_at);
  model::WorkLog log = crud().findWorkLog(ctx_, log_, true);
  EXPECT_EQ(log.snapshot_url, "/uploads/s.png");
  // One of the two signers has signed; B has no link and stays unsigned.
  EXPECT_EQ(log.signer_signed, 1);
  ASSERT_EQ(log.signatures.size(), 1u);
  EXPECT_EQ(log.signatures[0].signature, kPNG);

  // issuing again discards the signature
  EXPECT_TRUE(crud().IssueWorkLogSignTask(ctx_, log_, "A", 1).reset);
  EXPECT_EQ(Tasks()["A"].status, "pending");
  log = crud().findWorkLog(ctx_, log_, true);
  // The count falls back to 0 because the new token has no used_at, and the signers' state is
  // derived from tokens at each read.
  EXPECT_EQ(log.signer_signed, 0);
  EXPECT_TRUE(log.signatures.empty());
}

TEST_P(WorkLogSignTest, ExpiredAndRevokedLinks) {
  SetStatus("effective");
  WorkLogSignTask a = crud().IssueWorkLogSignTask(ctx_, log_, "A", 1);
  WorkLogSignTask b = crud().IssueWorkLogSignTask(ctx_, log_, "B", 1);
  // Moves the deadline one hour into the past, so the test need not wait. The row stays unrevoked,
  // which is why A shows "expired" and not "none".
  orm::From<model::UserSignToken>(ctx_, *db_)
      .Where("token = ?", a.token)
      .Updates({{"expires_at", orm::Now() - std::chrono::hours(1)}});
  EXPECT_EQ(Tasks()["A"].status, "expired");
  EXPECT_EQ(Refusal([&] { crud().SignWorkLogByToken(ctx_, a.token, kPNG, ""); }), "签名链接已过期");
  orm::From<model::UserSignToken>(ctx_, *db_).Where("token = ?", b.token).Updates({{"revoked_at", orm::Now()}});
  // In the list a revoked link counts as no link, while a lookup by its token still finds the row
  // and answers with a message of its own.
  EXPECT_EQ(Tasks()["B"].status, "none");
  EXPECT_EQ(Refusal([&] { crud().FindSignTaskByToken(ctx_, b.token); }), "签名链接已失效,请向管理员索取新链接");
  // Still two entries: the list follows the task rows, not the state of the tokens.
  EXPECT_EQ(crud().ListWorkLogSignTasks(ctx_, log_).size(), 2u);
  EXPECT_EQ(Refusal([&] { crud().ListWorkLogSignTasks(ctx_, 999999); }), "record not found");
}

TEST_P(WorkLogSignTest, SignerMemberByIdThenByName) {
  model::Member by_name;
  by_name.code = "MBR-1";
  by_name.org_id = org_;
  by_name.name = "A";
  orm::Create(ctx_, *db_, by_name);
  model::Member by_id = by_name;
  // The copy carries the id of the row just created; zero makes the next Create insert a second
  // member.
  by_id.id = 0;
  by_id.code = "MBR-2";
  by_id.name = "甲";
  orm::Create(ctx_, *db_, by_id);
  model::WorkLog log = crud().findWorkLog(ctx_, log_, false);
  // No row of A has a member id yet, so the trimmed name decides.
  EXPECT_EQ(crud().FindSignerMember(ctx_, log, " A ")->id, by_name.id);
  // the first row of the name that carries a member id decides
  log.tasks[2].operator_member_id = by_id.id;
  EXPECT_EQ(crud().FindSignerMember(ctx_, log, "A")->id, by_id.id);
  // B has neither a member id on its row nor a member of that name, so the result is empty.
  EXPECT_FALSE(crud().FindSignerMember(ctx_, log, "B"));
}

// Signers whose names differ only in letter case, an accent or the
// width of their letters are different people on every back end: each keeps a link of
// its own, and only the exact name finds a member's reserved signature.
TEST_P(WorkLogSignTest, SignersAreToldApartByTheirExactNames) {
  const std::vector<std::string> operators = {"Lee", "lee", "José", "Jose", "ｌｅｅ", "LEE"};
  model::WorkLog log;
  log.project_id = orm::From<model::Project>(ctx_, *db_).First().id;
  log.code = "RZ-2025-02";
  log.work_date = "2025-01-11";
  log.status = "effective";
  orm::Create(ctx_, *db_, log);
  int seq = 0;
  for (const std::string& op : operators) {
    model::WorkLogTask t;
    t.work_log_id = log.id;
    t.seq = ++seq;
    t.operator_name = op;
    t.duty_type = "collaborator";
    orm::Create(ctx_, *db_, t);
  }
  // Two of the six names get a member, so the other four must find none, even where a loose
  // comparison would match.
  for (const char* name : {"Lee", "José"}) {
    model::Member m;
    m.code = std::string("MBR-") + name;
    m.org_id = org_;
    m.name = name;
    m.signature = kPNG;
    m.signature_signed_at = orm::Now();
    orm::Create(ctx_, *db_, m);
  }

  std::map<std::string, std::string> tokens;
  for (const std::string& op : operators) {
    WorkLogSignTask t = crud().IssueWorkLogSignTask(ctx_, log.id, op, 1);
    // A reset here would mean that this name had hit the link of one of the names before it.
    EXPECT_FALSE(t.reset) << op;
    tokens[op] = t.token;
  }
  // Six names, six rows: no issue overwrote another signer's token.
  EXPECT_EQ(orm::From<model::UserSignToken>(ctx_, *db_).Where("target_id = ?", log.id).Count(),
            static_cast<int64_t>(operators.size()));
  const model::WorkLog loaded = crud().findWorkLog(ctx_, log.id, false);
  for (const std::string& op : operators) {
    EXPECT_EQ(crud().FindSignTaskByToken(ctx_, tokens[op]).signer_name, op) << op;
    EXPECT_EQ(Tasks(log.id)[op].status, "pending") << op;
    std::optional<model::Member> m = crud().FindSignerMember(ctx_, loaded, op);
    const bool own = op == "Lee" || op == "José";
    ASSERT_EQ(m.has_value(), own) << op;
    if (own) {
      EXPECT_EQ(m->name, op);
    }
  }
}

// Repeats the tests for each back end that ot::Backends() returns, with the back end's name in the
// test name so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Backends, WorkLogSignTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::worklogcrud
