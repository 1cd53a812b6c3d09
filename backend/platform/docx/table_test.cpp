/*
 * Checks the table writer by searching its XML for exact fragments, and the amount formatter
 * against fixed cases and against Python. The fragments include neighbouring elements, so they pin
 * the order of the elements as well as their presence. The Python comparison runs an external
 * interpreter through the shell and needs it to be available.
 */
#include "platform/docx/table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/testing/shell.hpp"

namespace tamrel::docx {
namespace {

// Searches for tags must include the closing bracket: "<w:p>" does not match "<w:pPr>", and
// "<w:r>" does not match "<w:rPr>".
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

// The expected widths are cut, not rounded: weight 8 of 100 gives 664.48 and so 664, and 60 gives
// 4983.6 and so 4983. In the case without weights the first row covers 1 + 2 + 1 = 4 columns, each
// 8306 / 4 = 2076.5, cut to 2076.
TEST(ColumnWidths, FromWeightsAndFromRows) {
  struct Case {
    const char* name;
    Table table;
    std::vector<int> want;
  } cases[] = {
      {"weights", {{8, 16, 16, 60}, {}}, {664, 1328, 1328, 4983}},
      {"negative weight counts as zero", {{-5, 5}, {}}, {0, 8306}},
      {"all zero weights share equally", {{0, 0}, {}}, {4153, 4153}},
      {"widest row decides without weights",
       {{}, {Row{{Cell{"a"}, Cell{"b", 2}, Cell{"c"}}}, Row{{Cell{"x"}}}}},
       {2076, 2076, 2076, 2076}},
      {"no rows, no weights", {}, {8306}},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnWidths(c.table), c.want) << c.name;
}

TEST(TableXML, RowsCellsAndParagraphs) {
  // The first row has one cell whose ColSpan of 0 counts as 1, leaving two columns to fill. The
  // second row starts a span of 5 at the second of three columns.
  Table t{{1, 1, 1},
          {Row{{Cell{"序号", 0, VMergeRestart, true, true, true}}, true},
           Row{{Cell{"a\nb", 1, VMergeContinue}, Cell{"", 5}}}}};
  std::string x = t.XML();
  EXPECT_TRUE(x.starts_with(
      "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:jc w:val=\"center\"/>"));
  EXPECT_NE(x.find("<w:tblGrid><w:gridCol w:w=\"2768\"/><w:gridCol w:w=\"2768\"/><w:gridCol "
                   "w:w=\"2768\"/></w:tblGrid>"),
            std::string::npos);
  // The header row repeats, every row stays on one page.
  EXPECT_EQ(Count(x, "<w:cantSplit/>"), 2u);
  EXPECT_EQ(Count(x, "<w:tblHeader/>"), 1u);
  // The short first row is completed by two filler cells of one column each.
  EXPECT_EQ(Count(x, "<w:tcW w:w=\"2768\" w:type=\"dxa\"/>"), 4u);
  // The span past the grid's end gets the width of the two columns that exist.
  EXPECT_NE(x.find("<w:tcW w:w=\"5536\" w:type=\"dxa\"/><w:gridSpan w:val=\"5\"/>"),
            std::string::npos);
  // The first cell is shaded and starts a vertical merge, which shows the order vMerge, shd,
  // vAlign.
  EXPECT_NE(
      x.find(
          "<w:vMerge w:val=\"restart\"/><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F5F5F5\"/>"
          "<w:vAlign w:val=\"center\"/>"),
      std::string::npos);
  // The continuing cell has no shading, so vAlign follows the merge directly.
  EXPECT_NE(x.find("<w:vMerge/><w:vAlign"), std::string::npos);
  // Bold must appear twice, once for the paragraph mark and once for the run.
  EXPECT_NE(x.find("<w:jc "
                   "w:val=\"center\"/><w:rPr><w:b/><w:bCs/></w:rPr></w:pPr><w:r><w:rPr><w:b/"
                   "><w:bCs/></w:rPr>"
                   "<w:t xml:space=\"preserve\">序号</w:t></w:r></w:p>"),
            std::string::npos);
  // "a\nb" gives two paragraphs; the empty cell and the fillers one paragraph without a run.
  EXPECT_NE(x.find(">a</w:t></w:r></w:p><w:p>"), std::string::npos);
  // One paragraph for the header cell, two for its fillers, two for "a\nb" and one for the empty
  // cell make six; only the three with text have a run.
  EXPECT_EQ(Count(x, "<w:p>"), 6u);
  EXPECT_EQ(Count(x, "<w:r>"), 3u);
  EXPECT_TRUE(x.ends_with("</w:tr></w:tbl>"));
}

// Control characters vanish without a replacement, while broken bytes leave one each: 0xFF can
// start no sequence, and 0xC3 starts one that the end of the text cuts short.
TEST(TableXML, TextEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b & \"c\" 'd'", "a&lt;b &amp; &#34;c&#34; &#39;d&#39;"},
      {"x\fy\x01z\tw\r", "xyz&#x9;w&#xD;"},
      {"\xEF\xBF\xBE\xEF\xBF\xBFok", "ok"},            // U+FFFE and U+FFFF
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},  // broken UTF-8
      {"中文>", "中文&gt;"},
  };
  for (const auto& c : cases) {
    std::string x = Table{{}, {Row{{Cell{c.in}}}}}.XML();
    // The text is matched together with its surrounding tags, so a stray character before or after
    // it fails the test.
    EXPECT_NE(x.find("<w:t xml:space=\"preserve\">" + c.want + "</w:t>"), std::string::npos)
        << c.in;
  }
}

// Even an empty table gets a grid, with one column of the full width.
TEST(TableXML, NoRowsGivesOneColumnGrid) {
  std::string x = Table{}.XML();
  EXPECT_NE(x.find("<w:tblGrid><w:gridCol w:w=\"8306\"/></w:tblGrid></w:tbl>"), std::string::npos);
  EXPECT_EQ(x.find("<w:tr>"), std::string::npos);
}

// 1048576.125 and 0.125 are exact in binary, so they are true ties and go to the even digit.
// 999.995 gains its comma only through rounding, which shows that grouping works on the rounded
// digits.
TEST(FormatAmount, Cases) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1048576.125, "1,048,576.12"},
      {-0.004, "-0.00"},
      {0.125, "0.12"},
      {999.995, "1,000.00"},
      {-2048.5, "-2,048.50"},
      {0, "0.00"},
      {1000, "1,000.00"},
      {-0.5, "-0.50"},
      {123.456, "123.46"},
      {100000, "100,000.00"},
      {-1234567.891, "-1,234,567.89"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAmount(c.in), c.want) << c.in;
}

// Python's own formatting is the reference for the rounding and the grouping.
TEST(FormatAmount, AgreesWithPython) {
  // The fixed seed gives the same values on every run.
  std::mt19937_64 rng(7);
  std::vector<double> values;
  for (int i = 0; i < 300; ++i) {
    // The exponent runs from -3 to 9 and the factor below from -1000 to 999.999, so the values
    // cover both signs and amounts up to about 1e12.
    double magnitude = std::pow(10.0, static_cast<int>(rng() % 13) - 3);
    double v = (static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0) * magnitude;
    if (i % 5 == 0) v = std::round(v * 1000) / 1000;  // many exact-looking ties
    values.push_back(v);
  }
  std::string list;
  // fmt prints the shortest text that reads back as the same double, so Python formats the same
  // value.
  for (double v : values) list += fmt::format("{},", v);
  std::string script = "import sys\nfor x in [" + list + "]: print(f'{x:,.2f}')";
  auto r =
      testing::RunCommand(std::string(testing::kPython) + " -c " + testing::ShellQuote(script));
  // Stops here if the script failed, since its output would then mean nothing.
  ASSERT_EQ(r.status, 0);
  std::string want;
  for (double v : values) want += FormatAmount(v) + "\n";
  EXPECT_EQ(r.out, want);
}

}  // namespace
}  // namespace tamrel::docx
