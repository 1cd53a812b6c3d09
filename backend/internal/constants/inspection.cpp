/*
 * Holds the option lists of inspection documents and derives two flat lists from them, so these
 * need no upkeep by hand. One comes from the grid, the other from walking the test items and
 * looking up the standards of each. All are function-local statics, so a derived list builds the
 * tables it reads on its first call, whatever the order of calls.
 */
#include "internal/constants/inspection.hpp"

#include <set>

#include "internal/utils/text.hpp"

namespace tamrel::constants {
namespace {

std::vector<std::string_view> DeriveInspectionExecStandards() {
  std::vector<std::string_view> out;
  // Nothing removes duplicates here: of 16 cells, two "-" and one empty one drop out, which leaves
  // 13.
  for (const ExecStandardRow& row : ExecStandardGrid()) {
    for (std::string_view cell : row) {
      if (!cell.empty() && cell != "-") out.push_back(cell);
    }
  }
  return out;
}

std::vector<std::string_view> DeriveInspectionTestStandards() {
  std::vector<std::string_view> out;
  std::set<std::string_view> seen;
  const TestItemStandardTable& table = TestItemStandards();
  // Walks the item list and not the table, because a std::map iterates in the byte order of its
  // keys and would lose the item order.
  for (std::string_view item : TestItems()) {
    auto it = table.find(item);
    if (it == table.end()) continue;
    for (std::string_view standard : it->second) {
      // insert tells whether the standard is new. GB/T 1458 stands under two items and is taken at
      // the first, so 17 listed standards give 16.
      if (seen.insert(standard).second) out.push_back(standard);
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string_view>& InspectionMaterials() {
  static const std::vector<std::string_view> materials = {"30CrMo", "34CrMo4", "6061 Al"};
  return materials;
}

const std::vector<std::string_view>& InspectionConclusions() {
  static const std::vector<std::string_view> conclusions = {"qualified", "unqualified"};
  return conclusions;
}

const std::array<ExecStandardRow, 4>& ExecStandardGrid() {
  static const std::array<ExecStandardRow, 4> grid = {{
      {"Q/HLNB 103", "GB/T 18248", "ISO 9809-1", "EN 12257"},
      {"Q/HLNB 110", "GB/T 24160", "ISO 9809-2", "ECE R 110"},
      {"Q/HLNB 114", "GB/T 17258", "ISO 11439", "-"},
      {"-", "GB/T 35544", "ISO 11119-1", ""},
  }};
  return grid;
}

const std::vector<std::string_view>& ExecStandardOptions() {
  static const std::vector<std::string_view> options = DeriveInspectionExecStandards();
  return options;
}

const std::vector<std::string_view>& TestItems() {
  static const std::vector<std::string_view> items = {
      "拉伸试验",
      "弯曲试验",
      "冲击试验",
      "金相试验",
      "底（端）部解剖",
      "水压爆破试验",
      "缠绕层抗拉强度",
      "缠绕层层间剪切强度",
      "常温压力循环试验",
      "化学成分分析（铣平面）",
      "低倍",
      "气瓶解剖查找漏点",
  };
  return items;
}

const TestItemStandardTable& TestItemStandards() {
  // The keys must equal the texts of TestItems byte for byte, full-width brackets included; a key
  // that differs drops its standards from TestStandards without an error.
  static const TestItemStandardTable table = {
      {"拉伸试验", {"GB/T 228.1", "ISO 6892-1"}},
      {"弯曲试验", {"GB/T 232", "ISO 7438-1"}},
      {"冲击试验", {"GB/T 229", "ISO 148-1"}},
      {"金相试验", {"GB/T 13298", "GB/T 3246.1"}},
      {"底（端）部解剖", {"GB/T 226"}},
      {"水压爆破试验", {"GB/T 15385"}},
      {"缠绕层抗拉强度", {"GB/T 1458"}},
      {"缠绕层层间剪切强度", {"GB/T 1458", "GB/T 3298"}},
      {"常温压力循环试验", {"GB/T 9252"}},
      {"化学成分分析（铣平面）", {"GB/T 4336", "GB/T 7999"}},
      {"低倍", {"GB/T 3246.2"}},
      {"气瓶解剖查找漏点", {}},
  };
  return table;
}

const std::vector<std::string_view>& TestStandards() {
  static const std::vector<std::string_view> standards = DeriveInspectionTestStandards();
  return standards;
}

const TextTable& TestItemAliases() {
  static const TextTable aliases = {
      {"缠绕层层间剪切", "缠绕层层间剪切强度"},
      {"常温压力循环", "常温压力循环试验"},
      {"底(端)部解剖", "底（端）部解剖"},
      {"化学成分分析(铣平面)", "化学成分分析（铣平面）"},
  };
  return aliases;
}

std::string CanonicalInspectionTestItemName(std::string_view test_item) {
  std::string_view trimmed = utils::TrimSpace(test_item);
  const TextTable& aliases = TestItemAliases();
  auto it = aliases.find(trimmed);
  // One lookup only, so an alias must name the standard item itself and not another alias. An
  // unknown name is not refused but comes back trimmed.
  return std::string(it == aliases.end() ? trimmed : it->second);
}

}  // namespace tamrel::constants
