#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/database/testing.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectmembercrud {
namespace {

namespace ot = orm::testing;
using model::ProjectMember;

class ProjectMemberCrudTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    if (IsSkipped()) return;
    uc_ = std::make_unique<ProjectMemberCrud>(New(*db_));
    model::Project p;
    p.code = "PRJ-1";
    p.name = "甲";
    p.org_id = 1;
    orm::Create(ctx_, *db_, p);
    project_ = p.id;
  }
  void Register(uint64_t id, uint64_t org, const std::string& name, const std::string& phone,
                const std::string& id_card) {
    model::Member m;
    m.id = id;
    m.code = "MBR-" + std::to_string(id);
    m.org_id = org;
    m.name = name;
    m.gender = "男";
    m.phone = phone;
    m.id_card = id_card;
    m.title = "工程师";
    m.education = "本科";
    m.position = "研发";
    m.major = "机械";
    orm::Create(ctx_, *db_, m);
  }
  static MemberAssignment Line(uint64_t member_id, const std::string& name,
                               const std::string& source = "") {
    MemberAssignment a;
    a.member_id = member_id;
    a.name = name;
    a.member_source = source;
    a.project_role = "负责人";
    return a;
  }
  // Moves every stored line's join time back to a known past time.
  void BackdateLines() {
    db_->Exec(ctx_, "UPDATE project_members SET created_at = ?", {sql::Value(past_)});
  }

  std::unique_ptr<ProjectMemberCrud> uc_;
  uint64_t project_ = 0;
  const orm::Time past_ = std::chrono::sys_days{std::chrono::year{2020} / 1 / 2};
};

TEST_P(ProjectMemberCrudTest, RegisterLinesListTheRegistersDataOfTheOrganisationOnly) {
  Register(7, 1, "张三", "13800000000", "110101199001011234");
  Register(8, 2, "外司人", "13900000000", "120101199001011234");  // another organisation
  MemberAssignment own_name = Line(7, "张三丰");
  own_name.title = "高工";
  uc_->Set(ctx_, project_,
           {Line(7, ""), own_name, Line(0, "李四"), Line(8, ""), Line(99, ""),
            Line(0, "王五", "partner")});
  std::vector<ProjectMemberDTO> got = uc_->FindProjectMembers(ctx_, project_);
  ASSERT_EQ(got.size(), 6u);

  // A line with empty texts shows the register's texts, phone and ID card.
  const ProjectMemberDTO& a = got[0];
  EXPECT_EQ((std::vector<std::string>{a.member_source, a.name, a.gender, a.phone, a.id_card,
                                      a.title, a.education, a.position, a.major, a.project_role}),
            (std::vector<std::string>{"internal", "张三", "男", "13800000000", "110101199001011234",
                                      "工程师", "本科", "研发", "机械", "负责人"}));
  // Stored texts win over the register's.
  EXPECT_EQ(got[1].name, "张三丰");
  EXPECT_EQ(got[1].title, "高工");
  EXPECT_EQ(got[1].gender, "男");
  EXPECT_EQ(got[1].phone, "13800000000");
  // An outside person has no register data.
  EXPECT_EQ(
      (std::vector<std::string>{got[2].member_source, got[2].name, got[2].phone, got[2].id_card}),
      (std::vector<std::string>{"external", "李四", "", ""}));
  // A member of another organisation lists like an id without a record.
  for (const ProjectMemberDTO* d : {&got[3], &got[4]}) {
    EXPECT_EQ(d->member_source, "internal");
    EXPECT_EQ(d->name, "");
    EXPECT_EQ(d->phone, "");
    EXPECT_EQ(d->id_card, "");
    EXPECT_EQ(d->gender, "");
  }
  EXPECT_EQ(got[3].member_id, 8u);
  EXPECT_EQ(got[5].member_source, "partner");  // any other source is kept as sent
  // The list follows the saved order.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].id, got[i - 1].id);

  // The source is stored resolved.
  auto stored =
      orm::From<ProjectMember>(ctx_, *db_).Order("id asc").Pluck<std::string>("member_source");
  EXPECT_EQ(stored[0], "internal");
  EXPECT_EQ(stored[2], "external");
}

TEST_P(ProjectMemberCrudTest, APersonKeepsTheTimeTheyFirstJoined) {
  Register(7, 1, "张三", "1", "2");
  uc_->Set(ctx_, project_, {Line(7, ""), Line(0, "李四"), Line(0, "王五")});
  BackdateLines();
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);

  // 张三 stays (with another name typed), 李四 stays twice, 王五 leaves, 赵六 joins.
  uc_->Set(ctx_, project_,
           {Line(0, "赵六"), Line(7, "张三 (改)"), Line(0, "李四"), Line(0, "李四")});
  std::vector<ProjectMemberDTO> got = uc_->FindProjectMembers(ctx_, project_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_GT(got[0].created_at, before);
  EXPECT_EQ(got[1].created_at, past_);
  EXPECT_EQ(got[2].created_at, past_);
  EXPECT_EQ(got[3].created_at, past_);  // two outside lines of one name share one time

  // Removed and added back later: a new time.
  uc_->Set(ctx_, project_, {Line(7, "")});
  uc_->Set(ctx_, project_, {Line(7, ""), Line(0, "李四")});
  got = uc_->FindProjectMembers(ctx_, project_);
  EXPECT_EQ(got[0].created_at, past_);
  EXPECT_GT(got[1].created_at, before);

  // A source typed differently is another person.
  BackdateLines();
  uc_->Set(ctx_, project_, {Line(0, "李四", "partner")});
  EXPECT_GT(uc_->FindProjectMembers(ctx_, project_).at(0).created_at, before);

  // An empty list empties the sheet; other projects keep theirs.
  uc_->Set(ctx_, project_ + 1, {Line(0, "别的项目")});
  uc_->Set(ctx_, project_, {});
  EXPECT_TRUE(uc_->FindProjectMembers(ctx_, project_).empty());
  EXPECT_EQ(uc_->FindProjectMembers(ctx_, project_ + 1).size(), 1u);
}

TEST_P(ProjectMemberCrudTest, ManyLinesGoInBatches) {
  std::vector<MemberAssignment> lines;
  for (int i = 0; i < 450; ++i) lines.push_back(Line(0, "外聘" + std::to_string(i)));
  uc_->Set(ctx_, project_, lines);
  std::vector<ProjectMemberDTO> got = uc_->FindProjectMembers(ctx_, project_);
  ASSERT_EQ(got.size(), 450u);
  EXPECT_EQ(got[449].name, "外聘449");
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectMemberCrudTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectmembercrud
