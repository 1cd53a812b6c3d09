/*
 * Runs MaterialRequisitionForDate on a migrated database and checks the text and both counts it
 * returns. One set of inserted documents serves all the queries: two match, and the others each
 * miss by type, date or organisation. The queries then vary the organisation, the date and the
 * project. The test is repeated for each database back end.
 */
#include <gtest/gtest.h>

#include "internal/database/testing.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"

namespace tamrel::worklogcrud {
namespace {

using database::testing::MigratedTest;

class MaterialRequisitionTest : public MigratedTest {};

TEST_P(MaterialRequisitionTest, OneLinePerIssuedItemOfTheDay) {
  // Two issue documents of the day (a draft counts too), a receipt and another day's issue.
  db_->Exec(
      ctx_,
      "INSERT INTO material_docs (id, org_id, project_id, doc_type, code, doc_date, status) VALUES "
      "(11, 1, 7, 'issue', 'DJ-1', '2024-03-05', 'effective'), "
      "(10, 1, 7, 'issue', 'DJ-2', '2024-03-05', 'draft'), "
      "(12, 1, 7, 'receipt', 'DJ-3', '2024-03-05', 'effective'), "
      "(13, 1, 7, 'issue', 'DJ-4', '2024-03-06', 'effective'), "
      "(14, 2, 7, 'issue', 'DJ-5', '2024-03-05', 'effective')");
  // Document 11 and its second item are inserted first, while the expected text starts with
  // document 10 and then follows seq, so insertion order cannot pass for the right order. The
  // padded and empty fields exercise the trimming and skipping in formatIssueLine.
  db_->Exec(
      ctx_,
      "INSERT INTO material_doc_items (doc_id, seq, material_code, material_name, spec, unit, qty) "
      "VALUES (11, 2, '', '焊丝', '', '', 3), (11, 1, 'M-01', '钢板', 'Q235', 'kg', 2.5), "
      "(10, 1, ' M-02 ', ' 铝锭 ', '', ' 块 ', 4), (12, 1, 'R', '收料', '', '', 9), "
      "(13, 1, 'X', '次日', '', '', 1), (14, 1, 'Y', '别家', '', '', 1)");
  WorkLogCrud logs(*db_);
  MaterialRequisition r = logs.MaterialRequisitionForDate(ctx_, 1, 7, " 2024-03-05 ");
  EXPECT_EQ(r.work_date, "2024-03-05");
  EXPECT_EQ(r.text, "M-02 铝锭 4块\nM-01 钢板 Q235 2.5kg\n焊丝 3");
  // Three lines from two documents: the two items of document 11 count as one document.
  EXPECT_EQ(r.doc_count, 2);
  EXPECT_EQ(r.item_count, 3);
  // Without an organisation every organisation's issues count.
  EXPECT_EQ(logs.MaterialRequisitionForDate(ctx_, std::nullopt, 7, "2024-03-05").item_count, 4);
  MaterialRequisition none = logs.MaterialRequisitionForDate(ctx_, 1, 7, "2024-03-07");
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.doc_count, 0);
  // Project 0 takes the early return, although the date has issues.
  EXPECT_EQ(logs.MaterialRequisitionForDate(ctx_, 1, 0, "2024-03-05").item_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, MaterialRequisitionTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::worklogcrud
