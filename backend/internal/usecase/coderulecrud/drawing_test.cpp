// Every way of drawing the next PREFIX-YYYY-NN code, at the end of the number range.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/database/testing.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"

namespace tamrel::coderulecrud {
namespace {

using database::testing::MigratedTest;

class CodeDrawingTest : public MigratedTest {};

// Once a code of the year holds the largest number a code can, a drawing has no number
// left: the user is told so in Chinese, with the kind of code, as a refusal of the input
// (and nothing is written), not as a fault of the server.
TEST_P(CodeDrawingTest, NoNumberLeftIsARefusalNamingTheKindOfCode) {
  const int year = ucbase::CurrentYear();
  const int64_t last = std::numeric_limits<int64_t>::max();
  auto at = [&](std::string_view prefix, int64_t n) {
    return fmt::format("{}-{}-{}", prefix, year, n);
  };
  using Draw = std::function<std::string(sql::Tx&)>;
  struct Case {
    std::string table, code;  // the row that holds the last number, of organisation 1
    Draw draw;
    std::string want;
  } cases[] = {
      {"members", at("MBR", last),
       [&](sql::Tx& tx) {
         return ucbase::CodeSequence(model::Member::Schema(), "MBR", std::nullopt).Next(ctx_, tx);
       },
       "成员编码可用流水号已耗尽，无法自动生成"},
      {"materials", at("WL", last),
       [&](sql::Tx& tx) {
         return ucbase::CodeSequence(model::Material::Schema(), "WL", 1).Next(ctx_, tx);
       },
       "物料编码可用流水号已耗尽，无法自动生成"},
      {"equipments", at("SB", last),
       [&](sql::Tx& tx) { return ucbase::NextCode<model::Equipment>(ctx_, tx, "SB", 1); },
       "设备编码可用流水号已耗尽，无法自动生成"},
      {"projects", at("PRJ", last),
       [&](sql::Tx& tx) { return NextCode<model::Project>(ctx_, tx, 1, "project"); },
       "项目编码可用流水号已耗尽，无法自动生成"},
      {"projects", at("PRJ", last),
       [&](sql::Tx& tx) {
         return CodeBlock(*db_, 1, "project", model::Project::Schema()).Draw(ctx_, tx, {""}).back();
       },
       "项目编码可用流水号已耗尽，无法自动生成"},
      {"material_docs", at("DJ", last),
       [&](sql::Tx& tx) {
         return CodeBlock(*db_, 1, "material_doc_receipt", model::MaterialDoc::Schema())
             .Draw(ctx_, tx, {""})
             .back();
       },
       "收料单编号可用流水号已耗尽，无法自动生成"},
      {"members", at("MBR", last),
       [&](sql::Tx& tx) {
         return ucbase::CodeBlock(*db_, model::Member::Schema(), "MBR", std::nullopt)
             .Draw(ctx_, tx, {{year, ""}})
             .back();
       },
       "成员编码可用流水号已耗尽，无法自动生成"},
      // the last number free, but named by a row of the file
      {"members", at("MBR", last - 1),
       [&](sql::Tx& tx) {
         ucbase::CodeSequence codes(model::Member::Schema(), "MBR", std::nullopt);
         codes.Reserve(at("MBR", last));
         return codes.Next(ctx_, tx);
       },
       "成员编码可用流水号已耗尽，无法自动生成"},
      {"projects", at("PRJ", last - 1),
       [&](sql::Tx& tx) {
         return CodeBlock(*db_, 1, "project", model::Project::Schema())
             .Draw(ctx_, tx, {at("PRJ", last), ""})
             .back();
       },
       "项目编码可用流水号已耗尽，无法自动生成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " " + c.want);
    db_->Exec(ctx_, "DELETE FROM " + c.table);
    db_->Exec(ctx_, "INSERT INTO " + c.table + " (org_id, code) VALUES (1, ?)", {c.code});
    try {
      db_->Transaction(ctx_, [&](sql::Tx& tx) { return c.draw(tx); });
      ADD_FAILURE() << "drew a code";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.want);
      EXPECT_NE(dynamic_cast<const ucbase::ValidationError*>(&e), nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CodeDrawingTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::coderulecrud
