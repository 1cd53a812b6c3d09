#pragma once
// Import fixtures written by python3-openpyxl, as users' files are: the rows given (row 1
// first) go to the first sheet; a cell "<none>" is left unwritten, and a row with no
// written cell is left out of the file altogether, as openpyxl does with blank rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::ucbase::testing {

using SheetRows = std::vector<std::vector<std::string>>;

inline constexpr const char* kWriteOpenpyxlSheet = R"(
import sys, json, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
for r, row in enumerate(json.loads(sys.argv[2])):
    for c, v in enumerate(row):
        if v != "<none>":
            ws.cell(row=r + 1, column=c + 1, value=v)
wb.save(sys.argv[1])
)";

// The bytes of the workbook, written as dir/<name>.
inline std::string OpenpyxlWorkbook(const TempDir& dir, const SheetRows& rows,
                                    const std::string& name = "import.xlsx") {
  json::Writer w;
  w.BeginArray();
  for (const auto& row : rows) {
    w.BeginArray();
    for (const auto& cell : row) w.String(cell);
    w.EndArray();
  }
  w.EndArray();
  auto r = RunPython(kWriteOpenpyxlSheet, {dir.File(name), w.Take()});
  EXPECT_EQ(r.status, 0) << r.out;
  return dir.Read(name);
}

}  // namespace tamrel::ucbase::testing
