/*
 * Tests the process records on the migrated database backends: creating them with equipment lists,
 * sorting and paging them, deleting them and importing them from a workbook. The base fixture
 * builds one ProcessCrud on the test database, and the import fixture adds a temporary directory
 * and a helper that turns rows of strings into a workbook. Refusals are compared by their whole
 * message, and row counts or contents are then read straight through the ORM, so a refused call
 * that still wrote something is noticed. The two cell parsers are tested without a database.
 */
#include "internal/usecase/processcrud/processcrud.hpp"

#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/work_log.hpp"
#include "internal/usecase/ucbase/sheet_fixture_testing.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::processcrud {
namespace {

using database::testing::MigratedTest;
using database::testing::Refusal;
using model::Process;
using ucbase::testing::SheetRows;

class ProcessCrudTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip raised inside the base SetUp returns only from that function, so it has to be checked
    // again before db_ is used.
    if (IsSkipped()) return;
    crud_ = std::make_unique<ProcessCrud>(*db_);
  }

  // Inserts through the ORM, which fills in the id that is returned. Organisation 1 is the one the
  // tests act for; passing 2 makes the equipment foreign.
  uint64_t AddEquipment(const std::string& code, const std::string& name, uint64_t org = 1) {
    model::Equipment e;
    e.org_id = org;
    e.code = code;
    e.name = name;
    orm::Create(ctx_, *db_, e);
    return e.id;
  }

  // The name is the code plus "名", so P-1 is named "P-1名", the text the delete refusal quotes.
  Process Create(const std::string& code, std::vector<uint64_t> equipment = {}, uint64_t org = 1) {
    ProcessInput in;
    in.OrgID = org;
    in.Code = code;
    in.Name = code + "名";
    in.EquipmentIDs = std::move(equipment);
    return crud_->CreateProcess(ctx_, in);
  }

  // Has no organisation filter, so counts include foreign processes; ordering by id makes index 0
  // the first one created.
  std::vector<Process> All() { return orm::From<Process>(ctx_, *db_).Order("id").Find(); }

  // Cuts the JSON from the equipment fields to its end, so expectations need not spell out ids and
  // other leading fields. If the key is missing, substr throws and the test fails.
  static std::string Json(const Process& v) {
    json::Writer w;
    WriteJSON(w, v);
    std::string s = w.Take();
    return s.substr(s.find("\"equipment_id_list\""));
  }

  std::unique_ptr<ProcessCrud> crud_;
};

TEST_P(ProcessCrudTest, EquipmentListKeepsOrderAndRepeatsAndShowsNames) {
  const uint64_t oven = AddEquipment("E-1", "烘箱");
  const uint64_t scale = AddEquipment("E-2", "天平");
  const uint64_t foreign = AddEquipment("E-3", "别家", 2);
  Process p = Create("P-1", {scale, oven, scale});
  // The list is stored as comma-joined ids in the order given: with oven 1 and scale 2 it reads
  // "2,1,2".
  EXPECT_EQ(p.equipment_ids,
            std::to_string(scale) + "," + std::to_string(oven) + "," + std::to_string(scale));
  EXPECT_EQ(p.equipment_names, (std::vector<std::string>{"天平", "烘箱", "天平"}));

  // One foreign id refuses the whole list, even though the oven beside it is valid.
  EXPECT_EQ(Refusal([&] { Create("P-2", {oven, foreign}); }), "所选设备不存在或不属于当前组织");
  // OrgID stays unset here, so the oven of organisation 1 does not count as its own.
  ProcessInput orgless;
  orgless.Code = "P-2";
  orgless.EquipmentIDs = {oven};
  EXPECT_EQ(Refusal([&] { crud_->CreateProcess(ctx_, orgless); }),
            "所选设备不存在或不属于当前组织");
  // The code is trimmed before the duplicate check, and the message quotes the trimmed form.
  EXPECT_EQ(Refusal([&] { Create(" P-1 "); }), "工序编号[P-1]已存在，不能重复保存");

  // Equipment deleted later leaves "" at its place; a process without equipment shows
  // empty lists beside one with equipment, and nulls alone.
  orm::From<model::Equipment>(ctx_, *db_).Where("id = ?", oven).Delete();
  Create("P-3");
  ProcessPage page = crud_->FindProcesses(ctx_, 1, {});
  // P-1 and P-3 only: the refused P-2 attempts stored nothing. It is an ASSERT because the next
  // lines index both items.
  ASSERT_EQ(page.total, 2);
  Process& with = page.items[0].code == "P-1" ? page.items[0] : page.items[1];
  Process& without = page.items[0].code == "P-1" ? page.items[1] : page.items[0];
  // The deleted oven keeps its id in the list and only its name turns empty, so ids and names
  // still match by position.
  EXPECT_EQ(Json(with).substr(0, Json(with).find("\"equipment_codes\"")),
            "\"equipment_id_list\":[" + std::to_string(scale) + "," + std::to_string(oven) + "," +
                std::to_string(scale) + "],\"equipment_names\":[\"天平\",\"\",\"天平\"],");
  EXPECT_EQ(Json(without),
            "\"equipment_id_list\":null,\"equipment_names\":[],\"equipment_codes\":[]}");
  EXPECT_EQ(Json(crud_->FindProcess(ctx_, 1, without.id)),
            "\"equipment_id_list\":null,\"equipment_names\":null,\"equipment_codes\":null}");
}

// Name lists compare element by element and a shorter prefix comes first: P-3 [] < P-1 and P-5 [A]
// < P-2 [A, B] < P-4 [B].
TEST_P(ProcessCrudTest, SortsByEquipmentNamesInMemory) {
  const uint64_t a = AddEquipment("E-1", "A");
  const uint64_t b = AddEquipment("E-2", "B");
  Create("P-4", {b});
  Create("P-2", {a, b});
  Create("P-3");
  Create("P-1", {a});
  Create("P-5", {a});
  // Returns the page's codes joined by blanks. The total is checked on each call and has to stay 5
  // whatever the page holds, even past the end.
  auto codes = [&](std::string order, int64_t page, int64_t size) {
    ucbase::ListQuery lq;
    lq.order = std::move(order);
    lq.page = page;
    lq.page_size = size;
    ProcessPage p = crud_->FindProcesses(ctx_, 1, lq);
    EXPECT_EQ(p.total, 5);
    std::string out;
    for (const auto& v : p.items) out += v.code + " ";
    return out;
  };
  EXPECT_EQ(codes("equipment_names asc, processes.id asc", 1, 10), "P-3 P-1 P-5 P-2 P-4 ");
  // Descending reverses the lists only; code and id still break ties ascending.
  EXPECT_EQ(codes("equipment_names desc, processes.id asc", 1, 10), "P-4 P-2 P-1 P-5 P-3 ");
  // Pages of two split the order into P-3 P-1, P-5 P-2 and P-4, so the tie of P-1 and P-5 falls
  // across a page border.
  EXPECT_EQ(codes("equipment_names asc, processes.id asc", 2, 2), "P-5 P-2 ");
  // Page 0 with size 0 falls back to a first page large enough for the five rows.
  EXPECT_EQ(codes("equipment_names asc, processes.id asc", 0, 0), "P-3 P-1 P-5 P-2 P-4 ");
  EXPECT_EQ(codes("equipment_names asc, processes.id asc", 9, 2), "");
}

TEST_P(ProcessCrudTest, DeleteIsGuardedByWorkLogTasksOfOwnProcesses) {
  Process used = Create("P-1");
  Process free = Create("P-2");
  // Reuses code P-1, which is allowed because codes are unique per organisation.
  Process foreign = Create("P-1", {}, 2);
  for (uint64_t id : {used.id, foreign.id}) {
    model::WorkLogTask t;
    t.work_log_id = 1;
    t.process_id = id;
    orm::Create(ctx_, *db_, t);
  }
  // The unused process is in the same call, and the count of 3 below shows that it was not deleted
  // either.
  EXPECT_EQ(Refusal([&] {
              crud_->DeleteProcess(ctx_, 1, {free.id, used.id});
            }),
            "工序「P-1名」已被引用，不能删除：研发日志派工 1 条。"
            "请先删除相关研发日志或改掉派工行上的工序后再删除。");
  EXPECT_EQ(All().size(), 3u);
  // Another organisation's used process is ignored, not refused.
  crud_->DeleteProcess(ctx_, 1, {free.id, foreign.id});
  // Only the unused process went; the used one and the foreign one remain.
  EXPECT_EQ(All().size(), 2u);
}

TEST(ProcessImportCells, SplitAndMinutes) {
  // Commas and semicolons of both widths and "、" separate codes. Blanks are trimmed, the empty
  // piece between "、" and ";" is dropped, and the repeated E-1 stays.
  EXPECT_EQ(splitEquipmentCodes(" E-1,E-2；E-3、 ;E-4，E-1 "),
            (std::vector<std::string>{"E-1", "E-2", "E-3", "E-4", "E-1"}));
  EXPECT_TRUE(splitEquipmentCodes("  ").empty());
  // An empty cell means 0 minutes, whereas nullopt is kept for text that is not a whole number or
  // does not fit int64_t.
  EXPECT_EQ(parseBaseMinutes(""), std::optional<int64_t>(0));
  EXPECT_EQ(parseBaseMinutes(" -5 "), std::optional<int64_t>(-5));
  EXPECT_EQ(parseBaseMinutes("+12"), std::optional<int64_t>(12));
  for (const char* bad : {"1.5", "abc", "-", "99999999999999999999", "1 2"}) {
    EXPECT_EQ(parseBaseMinutes(bad), std::nullopt) << bad;
  }
}

class ProcessImportTest : public ProcessCrudTest {
 protected:
  void SetUp() override {
    // Skipping before the base SetUp means no database is prepared for a test that cannot build
    // its workbook.
    if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    ProcessCrudTest::SetUp();
  }
  // Imports as user 5 of organisation 1; the user comes back as creator_user_id.
  ImportProcessesResult Import(const SheetRows& rows) {
    return crud_->ImportProcesses(ctx_,
                                  {1, 5, "p.xlsx", ucbase::testing::OpenpyxlWorkbook(dir_, rows)});
  }
  ucbase::testing::TempDir dir_;
};

const std::vector<std::string> kHeader = {"工序编号", "工序名称", "所用设备号", "基础用时(分)"};

TEST_P(ProcessImportTest, CreatesUpdatesAndResolvesEquipmentCodes) {
  const uint64_t oven = AddEquipment("E-1", "烘箱");
  const uint64_t scale = AddEquipment("E-2", "天平");
  AddEquipment("E-9", "别家", 2);
  Create("P-1", {oven});
  // P-1 exists and is updated, while P-2 is new; its cell mixes two separators and repeats E-2.
  ImportProcessesResult r =
      Import({kHeader, {"P-1", "烘干", "", "-5"}, {"P-2", "称量", "E-2、E-1,E-2", ""}});
  EXPECT_EQ(r.imported_count, 2);
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 1);
  auto all = All();
  EXPECT_EQ(all[0].name, "烘干");
  EXPECT_EQ(all[0].equipment_ids, "");  // an empty cell clears the list
  EXPECT_EQ(all[0].base_minutes, -5);
  EXPECT_EQ(all[1].equipment_ids,
            std::to_string(scale) + "," + std::to_string(oven) + "," + std::to_string(scale));
  EXPECT_EQ(all[1].base_minutes, 0);
  EXPECT_EQ(all[1].creator_user_id, std::optional<uint64_t>(5));
}

TEST_P(ProcessImportTest, RefusalsWriteNothing) {
  AddEquipment("E-1", "烘箱");
  AddEquipment("E-9", "别家", 2);
  SheetRows nine = {kHeader};
  for (int i = 1; i <= 8; ++i) nine.push_back({"P-" + std::to_string(i), "工序", "E-1", "10"});
  SheetRows tenth = nine;
  // The header is row 1 and the eight good rows are 2 to 9, so the bad code is met only after rows
  // that could have been written.
  tenth.push_back({"P-9", "工序", "E-1,E-9", "10"});  // row 10: another organisation's code
  struct Case {
    SheetRows rows;
    std::string message;
  };
  // Row numbers are those of the sheet: the blank third row is skipped but still counted, so P-2
  // is reported in row 4. The header must match exactly, as full-width brackets make it a missing
  // one.
  const std::vector<Case> cases = {
      {tenth, "第10行所用设备号[E-9]在设备清单中不存在，不能导入"},
      {{kHeader, {"P-1", "a", "", "1.5"}}, "第2行基础用时(分)[1.5]不是数字，不能导入"},
      {{kHeader, {"P-1", "a", "", ""}, {}, {"P-2", "", "", ""}}, "第4行工序名称为空，不能导入"},
      {{kHeader, {"P-1", "a", "", ""}, {"P-1", "b", "", ""}},
       "第3行工序编号[P-1]与第2行重复，不能导入"},
      {{{"工序编号", "工序名称", "所用设备号", "基础用时（分）"}},
       "导入模板缺少表头[基础用时(分)]"},
      {{kHeader, {"", "", "", ""}}, "表格中没有可导入的数据"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { Import(c.rows); }), c.message);
    EXPECT_TRUE(All().empty()) << c.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ProcessCrudTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });
// The derived fixture is a test suite of its own, so it needs its own instantiation to run.
INSTANTIATE_TEST_SUITE_P(Backends, ProcessImportTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::processcrud
