/*
 * Runs the project-sheet use case against a migrated database, once for each backend named by the
 * testing helper. The fixture builds a use case over the test database, so a test can alternate
 * between use-case calls and direct row counts on the same data. A sheet moves from an implied
 * draft to effective and back, and the tests check after each step which calls are refused, what
 * happens to the template key and snapshot, and how many rows are stored.
 */
#include "internal/usecase/projectsheet/projectsheet.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectsheet {
namespace {

namespace ot = orm::testing;
using model::ProjectSheetState;

class ProjectSheetTest : public database::testing::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base only ends the base's own SetUp, so this one has to return too before it
    // dereferences db_.
    if (IsSkipped()) return;
    uc_ = std::make_unique<UseCase>(New(*db_));
  }
  // The fixed kind of what `fn` throws; null when it throws nothing.
  template <typename F>
  const ErrorKind* Kind(F&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      // Callers compare this pointer with the address of an error constant, so the match is by
      // identity, not by message text. An exception that is not an Error passes through and fails
      // the test.
      return e.kind();
    }
    return nullptr;
  }
  // Counts across all projects and sheets, so a stray row under another key shows up as well.
  int64_t StoredRows() { return orm::From<ProjectSheetState>(ctx_, *db_).Count(); }

  std::unique_ptr<UseCase> uc_;
};

TEST_P(ProjectSheetTest, DraftWithoutRowThenEffectUneffectCycle) {
  // With nothing stored, the state is made up from the arguments: id 0, draft, no key. The row
  // count of 0 below shows that reading does not insert it.
  ProjectSheetState s = uc_->GetState(ctx_, 7, "budget");
  EXPECT_EQ(s.id, 0u);
  EXPECT_EQ(s.project_id, 7u);
  EXPECT_EQ(s.sheet_type, "budget");
  EXPECT_EQ(s.status, "draft");
  EXPECT_EQ(s.template_key, "");
  EXPECT_EQ(StoredRows(), 0);
  EXPECT_NO_THROW(uc_->AssertMutable(ctx_, 7, "budget"));

  // The first effect records the key; later effects keep it.
  s = uc_->EffectWithTemplate(ctx_, 7, "budget", "  project_budget_v1 ");
  EXPECT_GT(s.id, 0u);
  EXPECT_EQ(s.status, "effective");
  // The key was passed with blanks on both sides and is stored trimmed.
  EXPECT_EQ(s.template_key, "project_budget_v1");
  EXPECT_EQ(Kind([&] { uc_->AssertMutable(ctx_, 7, "budget"); }), &kErrSheetImmutable);
  // The refused call leaves nothing behind: the key is still project_budget_v1 after the uneffect
  // below, not "x".
  EXPECT_EQ(Kind([&] { uc_->EffectWithTemplate(ctx_, 7, "budget", "x"); }),
            &kErrSheetAlreadyEffective);
  // Other sheets and projects are untouched.
  EXPECT_NO_THROW(uc_->AssertMutable(ctx_, 7, "final_budget"));
  EXPECT_NO_THROW(uc_->AssertMutable(ctx_, 8, "budget"));

  s = uc_->SaveSnapshot(ctx_, 7, "budget", {"/uploads/a.png"});
  EXPECT_EQ(s.snapshot_url, "/uploads/a.png");
  s = uc_->SaveSnapshot(ctx_, 7, "budget", {"https://x.example/b.png"});
  // Read back through GetState, so this checks the stored row and not just the returned value; the
  // second snapshot has replaced the first.
  EXPECT_EQ(uc_->GetState(ctx_, 7, "budget").snapshot_url, "https://x.example/b.png");

  s = uc_->Uneffect(ctx_, 7, "budget");
  EXPECT_EQ(s.status, "draft");
  EXPECT_EQ(s.snapshot_url, "");
  // Going back to draft clears the snapshot but keeps the key.
  EXPECT_EQ(s.template_key, "project_budget_v1");
  EXPECT_EQ(Kind([&] { uc_->Uneffect(ctx_, 7, "budget"); }), &kErrSheetAlreadyDraft);
  EXPECT_EQ(Kind([&] { uc_->SaveSnapshot(ctx_, 7, "budget", {"/uploads/c.png"}); }),
            &kErrSheetNotEffective);

  s = uc_->EffectWithTemplate(ctx_, 7, "budget", "project_budget_v2");
  // The key recorded by the first effect wins over project_budget_v2, and the count of 1 shows
  // that the whole cycle reused one row.
  EXPECT_EQ(s.template_key, "project_budget_v1");
  EXPECT_EQ(s.snapshot_url, "");
  EXPECT_EQ(StoredRows(), 1);
}

TEST_P(ProjectSheetTest, TemplateKeyRulesOfTheThreeEffects) {
  // Each case effects a sheet, takes it back and effects it again; override_key picks which call
  // passes a non-empty key.
  struct Case {
    std::string sheet;
    std::string first_key;
    std::string second_key;
    bool override_key;
    std::string want_first, want_second;
  } cases[] = {
      {"application", "project_application_v1", "project_application_v2", true,
       "project_application_v1", "project_application_v2"},
      {"application", "project_application_v1", "  ", true, "project_application_v1",
       "project_application_v1"},
      {"goals", "", "project_goals_v1", false, "", "project_goals_v1"},
      {"members", "project_members_v1", "project_members_v2", false, "project_members_v1",
       "project_members_v1"},
  };
  uint64_t project = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sheet + " " + c.first_key + " -> " + c.second_key);
    // A fresh project per case, starting at 101. The two application cases would otherwise share a
    // sheet that the first one leaves effective, and the next effect would be refused.
    ++project;
    auto effect = [&](const std::string& key) {
      // Only a truly empty key selects the plain Effect. The two-blank key goes on to the override
      // call, which must treat it as no key and keep project_application_v1.
      if (key.empty()) return uc_->Effect(ctx_, project, c.sheet);
      return c.override_key ? uc_->EffectWithTemplateOverride(ctx_, project, c.sheet, key)
                            : uc_->EffectWithTemplate(ctx_, project, c.sheet, key);
    };
    EXPECT_EQ(effect(c.first_key).template_key, c.want_first);
    // A second effect is refused while the sheet is effective, so it has to be a draft again
    // first.
    uc_->Uneffect(ctx_, project, c.sheet);
    EXPECT_EQ(effect(c.second_key).template_key, c.want_second);
  }
}

TEST_P(ProjectSheetTest, SheetTypesOutsideTheSetAreRefusedEverywhere) {
  // A leading blank, a capital letter, an empty name and an unlisted word: sheet types are matched
  // exactly, without trimming or case folding.
  for (std::string t : {" budget", "Budget", "", "worklog"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Kind([&] { uc_->GetState(ctx_, 1, t); }), &kErrInvalidSheetType);
    EXPECT_EQ(Kind([&] { uc_->AssertMutable(ctx_, 1, t); }), &kErrInvalidSheetType);
    EXPECT_EQ(Kind([&] { uc_->Effect(ctx_, 1, t); }), &kErrInvalidSheetType);
    EXPECT_EQ(Kind([&] { uc_->Uneffect(ctx_, 1, t); }), &kErrInvalidSheetType);
    EXPECT_EQ(Kind([&] { uc_->SaveSnapshot(ctx_, 1, t, {"/a.png"}); }), &kErrInvalidSheetType);
  }
  EXPECT_EQ(StoredRows(), 0);
}

TEST_P(ProjectSheetTest, TheUniqueIndexKeepsOneRowPerSheet) {
  uc_->Effect(ctx_, 3, "stage_targets");
  ProjectSheetState dup;
  // Written through the ORM directly, past the use case, so the refusal has to come from the
  // database.
  dup.project_id = 3;
  dup.sheet_type = "stage_targets";
  EXPECT_ANY_THROW(orm::Create(ctx_, *db_, dup));
  EXPECT_EQ(StoredRows(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProjectSheetTest, ::testing::ValuesIn(ot::Backends()),
                         [](const auto& info) { return ot::BackendName(info.param); });

}  // namespace
}  // namespace tamrel::projectsheet
