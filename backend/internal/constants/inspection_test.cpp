#include "internal/constants/inspection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamrel::constants {
namespace {

using Texts = std::vector<std::string_view>;

TEST(Inspection, ExecStandardOptionsComeFromTheGridWithoutSlots) {
  const Texts& options = ExecStandardOptions();
  EXPECT_EQ(options, (Texts{"Q/HLNB 103", "GB/T 18248", "ISO 9809-1", "EN 12257", "Q/HLNB 110",
                            "GB/T 24160", "ISO 9809-2", "ECE R 110", "Q/HLNB 114", "GB/T 17258",
                            "ISO 11439", "GB/T 35544", "ISO 11119-1"}));
  EXPECT_EQ(std::count(options.begin(), options.end(), "-"), 0);
  EXPECT_EQ(std::count(options.begin(), options.end(), ""), 0);
  // The grid keeps its slots: two free ones and one empty cell.
  EXPECT_EQ(ExecStandardGrid()[2][3], "-");
  EXPECT_EQ(ExecStandardGrid()[3][0], "-");
  EXPECT_EQ(ExecStandardGrid()[3][3], "");
}

TEST(Inspection, TestStandardsEachOnceInItemOrder) {
  ASSERT_EQ(TestItems().size(), 12u);
  // Exactly one entry per test item, none extra.
  EXPECT_EQ(TestItemStandards().size(), TestItems().size());
  for (std::string_view item : TestItems()) {
    EXPECT_EQ(TestItemStandards().count(item), 1u) << item;
  }
  EXPECT_TRUE(TestItemStandards().at("气瓶解剖查找漏点").empty());
  EXPECT_EQ(TestItemStandards().at("缠绕层层间剪切强度"), (Texts{"GB/T 1458", "GB/T 3298"}));

  EXPECT_EQ(TestStandards(),
            (Texts{"GB/T 228.1", "ISO 6892-1", "GB/T 232", "ISO 7438-1", "GB/T 229", "ISO 148-1",
                   "GB/T 13298", "GB/T 3246.1", "GB/T 226", "GB/T 15385", "GB/T 1458", "GB/T 3298",
                   "GB/T 9252", "GB/T 4336", "GB/T 7999", "GB/T 3246.2"}));
  EXPECT_EQ(InspectionMaterials(), (Texts{"30CrMo", "34CrMo4", "6061 Al"}));
  EXPECT_EQ(InspectionConclusions(), (Texts{"qualified", "unqualified"}));
}

TEST(Inspection, CanonicalTestItemNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"底(端)部解剖", "底（端）部解剖"},    // half-width brackets: an alias
      {"底（端）部解剖", "底（端）部解剖"},  // full-width: itself canonical
      {"化学成分分析(铣平面)", "化学成分分析（铣平面）"},
      {"缠绕层层间剪切", "缠绕层层间剪切强度"},
      {" 常温压力循环\t", "常温压力循环试验"},  // trimmed before the lookup
      {"\u3000拉伸试验\u3000", "拉伸试验"},     // ideographic spaces count as blanks
      {"未知项目 ", "未知项目"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalInspectionTestItemName(c.in), c.out) << c.in;
  // Every alias points at a standard test item, and no standard item is an alias.
  for (const auto& [alias, item] : TestItemAliases()) {
    EXPECT_EQ(TestItemStandards().count(item), 1u) << alias;
    EXPECT_EQ(TestItemStandards().count(alias), 0u) << alias;
  }
  EXPECT_EQ(TestItemAliases().size(), 4u);
}

}  // namespace
}  // namespace tamrel::constants
