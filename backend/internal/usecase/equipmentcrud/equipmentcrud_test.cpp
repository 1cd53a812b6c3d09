/*
 * Tests the equipment use case against a migrated database, once per available backend. A base
 * fixture builds the use case and offers helpers that insert equipment and processes, mostly for
 * organisation 1, with organisation 2 as the neighbour that must stay separate. The import fixture
 * adds real workbooks, which need openpyxl. Refused calls are compared by message, so the wording
 * shown to users is pinned as well.
 */
#include "internal/usecase/equipmentcrud/equipmentcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/ucbase/sheet_fixture_testing.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::equipmentcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::Equipment;
using ucbase::testing::SheetRows;

class EquipmentCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before db_ is used.
    if (IsSkipped()) return;
    crud_ = std::make_unique<EquipmentCrud>(*db_);
  }

  // Goes through the use case, so trimming, numbering and the uniqueness check apply to the test
  // data too.
  Equipment Create(std::string code, std::string name, uint64_t org = 1) {
    EquipmentInput in;
    in.OrgID = org;
    in.Code = std::move(code);
    in.Name = std::move(name);
    return crud_->CreateEquipment(ctx_, in);
  }

  // Inserts directly, which lets a test store a list with repeated or unreadable items.
  void AddProcess(const std::string& code, const std::string& equipment_ids, uint64_t org = 1) {
    model::Process p;
    p.org_id = org;
    p.code = code;
    p.name = code;
    p.equipment_ids = equipment_ids;
    orm::Create(ctx_, *db_, p);
  }

  // Covers all organisations, in order of creation, so tests can index the result.
  std::vector<Equipment> All() { return orm::From<Equipment>(ctx_, *db_).Order("id").Find(); }

  std::string Year() { return std::to_string(ucbase::CurrentYear()); }

  std::unique_ptr<EquipmentCrud> crud_;
};

TEST_P(EquipmentCrudTest, NumbersEquipmentWithoutCodePerOrganisationAndYear) {
  // Traces the sequence: 01, then 02 for a blank code, then 08 because the highest number in use
  // this year is the given 07. The 50 belongs to 2001 and X9 is not a number, so neither counts.
  EXPECT_EQ(Create("", "烘箱").code, "SB-" + Year() + "-01");
  EXPECT_EQ(Create("  ", "烘箱").code, "SB-" + Year() + "-02");  // names may repeat
  // A user-given code of the pattern moves the sequence on; other years and
  // non-numeric ends do not.
  Create("SB-" + Year() + "-07", "冷柜");
  Create("SB-2001-50", "旧设备");
  Create("SB-" + Year() + "-X9", "样机");
  EXPECT_EQ(Create("", "天平").code, "SB-" + Year() + "-08");
  // Another organisation counts on its own.
  EXPECT_EQ(Create("", "烘箱", 2).code, "SB-" + Year() + "-01");
}

TEST_P(EquipmentCrudTest, CodesAreUniqueWithinTheOrganisation) {
  Equipment a = Create("E-1", "烘箱");
  Create("E-2", "冷柜");
  Create("E-1", "烘箱", 2);  // another organisation may hold it
  // The blanks are trimmed before the comparison, so this collides with the first record, and the
  // message shows the trimmed code.
  EXPECT_EQ(Refusal([&] { Create(" E-1 ", "天平"); }), "设备编码[E-1]已存在，不能重复保存");

  EquipmentInput in;
  in.Code = "E-2";
  in.Name = "烘箱";
  EXPECT_EQ(Refusal([&] { crud_->UpdateEquipment(ctx_, 1, a.id, in); }),
            "设备编码[E-2]已存在，不能重复保存");
  in.Code = " ";
  // An update does not number a blank code as create does; it refuses it.
  EXPECT_EQ(Refusal([&] { crud_->UpdateEquipment(ctx_, 1, a.id, in); }), "设备编码不能为空");
  // Its own code passes; model and asset number keep their blanks.
  in.Code = "E-1";
  in.Name = " 新烘箱 ";
  in.Model = " M1 ";
  Equipment saved = crud_->UpdateEquipment(ctx_, 1, a.id, in);
  EXPECT_EQ(saved.name, "新烘箱");
  EXPECT_EQ(saved.model, " M1 ");
  // Another organisation's record is not found.
  EXPECT_NE(Refusal([&] { crud_->UpdateEquipment(ctx_, 2, a.id, in); }).find("record not found"),
            std::string::npos);
}

TEST_P(EquipmentCrudTest, DeleteGuardCountsProcessesOnceAndWorkLogTasks) {
  Equipment oven = Create("E-1", "烘箱");
  Equipment scale = Create("E-2", "天平");
  const std::string id = std::to_string(oven.id);
  // Listed twice by one process, with an unreadable item.
  AddProcess("P-1", id + "," + id + ",x");
  // The repeated id counts once and the unreadable x is passed over, which gives 1.
  EXPECT_EQ(Refusal([&] { crud_->DeleteEquipment(ctx_, 1, {oven.id}); }),
            "研发设备「烘箱」已被引用，不能删除：工序清单 1 条。"
            "请先在工序清单里去掉该设备，或删除相关研发日志后再删除。");

  // A work-log task row comes before the processes.
  model::WorkLogTask task;
  task.work_log_id = 1;
  task.equipment_id = oven.id;
  orm::Create(ctx_, *db_, task);
  AddProcess("P-2", std::to_string(scale.id) + " , " + id);
  // The process count is summed per equipment: the oven is in P-1 and P-2, the scale in P-2, so
  // two processes give 3. The ids are passed scale first, yet the oven is named first.
  EXPECT_EQ(Refusal([&] {
              crud_->DeleteEquipment(ctx_, 1, {scale.id, oven.id});
            }),
            "研发设备「烘箱、天平」已被引用，不能删除：研发日志派工 1 条、工序清单 3 条。"
            "请先在工序清单里去掉该设备，或删除相关研发日志后再删除。");
  // One blocked id is enough to stop the whole delete, so both records remain.
  EXPECT_EQ(All().size(), 2u);
}

TEST_P(EquipmentCrudTest, DeleteTakesAttachmentsAndIgnoresOtherIds) {
  Equipment e = Create("E-1", "烘箱");
  Equipment other = Create("E-1", "烘箱", 2);
  model::Attachment a;
  a.org_id = 1;
  a.owner_type = "equipment";
  a.owner_id = e.id;
  a.file_url = "/uploads/not-there.pdf";  // a missing file is no failure
  orm::Create(ctx_, *db_, a);

  // the other organisation's equipment is in its work logs: no refusal, no count shown
  model::WorkLogTask task;
  task.work_log_id = 1;
  task.equipment_id = other.id;
  orm::Create(ctx_, *db_, task);
  // Only e belongs to organisation 1. The foreign id and the unknown 999 are dropped before the
  // reference check, so the task on the other equipment does not block.
  crud_->DeleteEquipment(ctx_, 1, {e.id, other.id, 999});
  EXPECT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].id, other.id);
  EXPECT_EQ(orm::From<model::Attachment>(ctx_, *db_).Count(), 0);
}

TEST_P(EquipmentCrudTest, WithoutOrganisation) {
  EXPECT_EQ(crud_->FindEquipments(ctx_, std::nullopt, {}).total, 0);
  EXPECT_NE(Refusal([&] { crud_->FindEquipment(ctx_, std::nullopt, 1); }), "");
  EXPECT_NE(Refusal([&] { crud_->DeleteEquipment(ctx_, std::nullopt, {1}); }), "");
  // The bytes are no workbook, so this message also shows that the organisation is checked before
  // the file is parsed.
  EXPECT_EQ(Refusal([&] {
              crud_->ImportEquipments(ctx_, {0, 1, "a.xlsx", "x"});
            }),
            "未找到当前公司，无法导入");
}

TEST_P(EquipmentCrudTest, ListFiltersAndKeyword) {
  Create("E-1", "烘箱");
  EquipmentInput in;
  in.OrgID = 1;
  in.Code = "E-2";
  in.Name = "天平";
  in.AssetNo = "ZC-OVEN";
  crud_->CreateEquipment(ctx_, in);
  Create("E-3", "烘箱", 2);
  ucbase::ListQuery lq;
  lq.filters["keyword"] = " oven ";
  // Matches the asset number ZC-OVEN, so the keyword is trimmed and compared without regard to
  // case.
  EXPECT_EQ(crud_->FindEquipments(ctx_, 1, lq).total, 1);
  lq.filters = {{"name", "烘"}};
  EquipmentPage page = crud_->FindEquipments(ctx_, 1, lq);
  // The equipment of organisation 2 has the same name and must not be counted.
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.items[0].code, "E-1");
}

class EquipmentImportTest : public EquipmentCrudTest {
 protected:
  void SetUp() override {
    // Skips before the base SetUp runs, so no database is prepared for a test that cannot build
    // its workbook.
    if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    EquipmentCrudTest::SetUp();
  }
  ImportEquipmentsResult Import(const SheetRows& rows) {
    // Imports for organisation 1 with user 7 as creator.
    return crud_->ImportEquipments(ctx_,
                                   {1, 7, "e.xlsx", ucbase::testing::OpenpyxlWorkbook(dir_, rows)});
  }
  ucbase::testing::TempDir dir_;
};

const std::vector<std::string> kHeader = {"设备编码", "名称", "型号", "资产编号"};

TEST_P(EquipmentImportTest, CreatesAndUpdatesByCode) {
  Equipment old = Create("E-1", "旧名");
  // The columns are out of order, one heading has blanks around it and one is unknown; values
  // still land by heading. The empty last row is not counted, so 2 rows are imported: E-1 updated
  // and E-2 created.
  ImportEquipmentsResult r = Import({{"资产编号", " 名称 ", "备注", "设备编码", "型号"},
                                     {"ZC-1", "烘箱", "x", "E-1", " M1 "},
                                     {"", "天平", "", "E-2", ""},
                                     {"", "", "", "", ""}});
  EXPECT_EQ(r.imported_count, 2);
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 1);
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, old.id);
  EXPECT_EQ(all[0].name, "烘箱");
  EXPECT_EQ(all[0].model, "M1");  // trimmed on import
  EXPECT_EQ(all[0].asset_no, "ZC-1");
  // Only the created row is checked for the creator, as an update leaves that field alone.
  EXPECT_EQ(all[1].creator_user_id, std::optional<uint64_t>(7));
}

TEST_P(EquipmentImportTest, ABadRowWritesNothing) {
  struct Case {
    SheetRows rows;
    std::string message;
  };
  // Row numbers in the messages count the heading as row 1, so the fourth data row is row 5. The
  // same holds for E-9, which follows two empty rows.
  const std::vector<Case> cases = {
      // An empty name in row 5, after valid rows.
      {{kHeader,
        {"E-1", "烘箱", "", ""},
        {"E-2", "天平", "", ""},
        {"E-3", "冷柜", "", ""},
        {"E-4", "", "M", ""}},
       "第5行设备名称为空，不能导入"},
      {{kHeader, {"E-1", "烘箱", "", ""}, {"", "天平", "", ""}}, "第3行设备编码为空，不能导入"},
      {{kHeader, {"E-1", "烘箱", "", ""}, {" E-1", "天平", "", ""}},
       "第3行设备编码[E-1]与第2行重复，不能导入"},
      // Rows the writer left out keep the sheet's numbering.
      {{kHeader, {"E-1", "烘箱", "", ""}, {}, {}, {"E-9", "", "", ""}},
       "第5行设备名称为空，不能导入"},
      {{{"设备编码", "名称", "型号"}, {"E-1", "烘箱", ""}}, "导入模板缺少表头[资产编号]"},
      {{kHeader}, "表格中没有可导入的数据"},
      {{kHeader, {"", "", "", ""}}, "表格中没有可导入的数据"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { Import(c.rows); }), c.message);
    // The cases share one database, so a row written by any of them would show here.
    EXPECT_TRUE(All().empty()) << c.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EquipmentCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });
// A derived fixture is a suite of its own in GoogleTest and needs its own instantiation for its
// tests to run.
INSTANTIATE_TEST_SUITE_P(Backends, EquipmentImportTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::equipmentcrud
