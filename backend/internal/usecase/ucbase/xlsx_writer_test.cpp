/*
 * Checks the writer's workbooks at three depths: the exact XML of the parts taken out of the
 * archive, the texts that come back through ParseXLSXFirstSheet, and what unzip, openpyxl and
 * LibreOffice make of the same bytes. PartOf and SheetData cut the compared piece out of a built
 * file, and kMixed is the sheet that the reader and the outside programs share. The streaming test
 * drives XLSXSheetWriter row by row and holds its bytes against those of BuildXLSXSingleSheet.
 * Checks that need openpyxl or LibreOffice are left out where it is not installed.
 */
#include "internal/usecase/ucbase/xlsx_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "platform/zip/zip.hpp"

namespace tamrel::ucbase {
namespace {

using namespace testing;
using Sheet = std::vector<std::vector<XLSXCell>>;

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// An absent part gives the text "(missing)", so the comparison in the calling test fails and shows
// the reason, where reading through the empty index would be undefined.
std::string PartOf(const std::string& xlsx, const std::string& name) {
  zip::Archive a = zip::Archive::Open(xlsx);
  auto i = a.Find(name);
  if (!i) return "(missing)";
  return a.Read(*i, 1 << 20);
}

// Needs at least one row. A sheet without rows holds "<sheetData/>", which neither search finds:
// both positions are then npos, b + 11 wraps round to 10 and the result is the part from its tenth
// byte on. The 11 is the length of "<sheetData>".
std::string SheetData(const Sheet& rows) {
  std::string part = PartOf(BuildXLSXSingleSheet("S", rows), "xl/worksheets/sheet1.xml");
  size_t b = part.find("<sheetData>"), e = part.find("</sheetData>");
  return part.substr(b + 11, e - b - 11);
}

// With no number set the cell goes out as an inline string, even when its text looks like a
// number.
XLSXCell T(std::string s) { return XLSXCell{std::move(s), std::nullopt}; }

// A sheet with every kind of cell, used with the peers.
const Sheet kMixed = {
    {T("名称"), T("数量"), T("金额"), T("备注")},
    {T("螺丝 M3"), XLSXNumber(3), XLSXNumber(0.1), T("a<&\"'b")},
    {T(""), XLSXNumber(1e21), XLSXNumber(-3), T("line1\nline2")},
    {},
    {XLSXDecimal(decimal::Decimal::Parse("12.5000")), XLSXNumber(1e-7), T("x\ty")},
};

// The file is written to disk because the archive is judged here by unzip and zipinfo, not only by
// the project's own zip code.
TEST(XLSXWriter, FiveFixedPartsInOrderWithZeroDates) {
  TempDir dir;
  const std::string file = BuildXLSXSingleSheet("Q1/Q2 [plan]", kMixed);
  dir.Write("out.xlsx", file);
  auto r = RunCommand("unzip -l " + ShellQuote(dir.File("out.xlsx")));
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::vector<std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    // unzip prints a zero date as 1980-00-00, which picks the entry lines out of the heading and
    // the totals and proves the missing time at once. The name is what follows the last space,
    // which works because no part name holds one.
    if (line.find("1980-00-00 00:00") != std::string::npos) listed.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                              "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"}));
  r = RunCommand("zipinfo " + ShellQuote(dir.File("out.xlsx")));
  // zipinfo puts two heading lines before the entries and one line of totals after them, so five
  // parts give eight line ends.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') - 3, 5) << r.out;
  EXPECT_EQ(r.out.find(" stor "), std::string::npos) << "every part is deflated";
  // The -t run unpacks each part and compares its CRC, which a listing does not do.
  EXPECT_EQ(RunCommand("unzip -tq " + ShellQuote(dir.File("out.xlsx"))).status, 0);

  EXPECT_EQ(PartOf(file, "[Content_Types].xml"),
            std::string(kDecl) +
                "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                "</Types>");
  // Each of / [ ] becomes one "-", so "Q1/Q2 [plan]" keeps its length as "Q1-Q2 -plan-". The r:id
  // must equal the Id in the relationships part compared next, or the sheet cannot be found from
  // the workbook.
  EXPECT_EQ(PartOf(file, "xl/workbook.xml"),
            std::string(kDecl) +
                "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                "<sheets><sheet name=\"Q1-Q2 -plan-\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // The target is relative to the folder of the workbook part, hence "worksheets/..." without
  // "xl/". The target in _rels/.rels starts at the package root and so carries the folder.
  EXPECT_EQ(PartOf(file, "xl/_rels/workbook.xml.rels"),
            std::string(kDecl) +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                "Target=\"worksheets/sheet1.xml\"/></Relationships>");
  EXPECT_EQ(PartOf(file, "_rels/.rels"),
            std::string(kDecl) +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                "Target=\"xl/workbook.xml\"/></Relationships>");

  // Equal input, equal bytes.
  EXPECT_EQ(BuildXLSXSingleSheet("Q1/Q2 [plan]", kMixed), file);
}

TEST(XLSXWriter, RowsAndCells) {
  // A sheet without rows closes sheetData in one tag, while a row without cells, as in the next
  // check, keeps an open and a close tag.
  EXPECT_EQ(PartOf(BuildXLSXSingleSheet("S", {}), "xl/worksheets/sheet1.xml"),
            std::string(kDecl) +
                "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<sheetData/></worksheet>");
  // The empty cell keeps its reference but has no type and no content, and the empty second row is
  // still written, so row numbers follow the input positions.
  EXPECT_EQ(SheetData({{T("a"), T(""), XLSXDecimal(decimal::Decimal::Parse("0.1000"))}, {}}),
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a</t></is></c>"
            "<c r=\"B1\"/><c r=\"C1\"><v>0.1</v></c></row><row r=\"2\"></row>");
  // Only the number of a numeric cell is written, whatever its text.
  EXPECT_EQ(SheetData({{XLSXCell{"ignored", 2.5}}}), "<row r=\"1\"><c r=\"A1\"><v>2.5</v></c></row>");

  // Two empty rows come first, so the references also show that the row number is counted and not
  // fixed at 1.
  Sheet wide(3);
  // 16384 cells is the full width of an xlsx sheet. Column letters count without a zero digit:
  // position 25 is Z, 26 is AA, 701 is ZZ, 702 is AAA and 16383 is XFD.
  wide[2].resize(16384);
  // Position 27 is 26 + 1, one past AA, hence the AB3 looked for below.
  wide[2][27] = T("x");
  const std::string data = SheetData(wide);
  for (std::string ref : {"AB3", "Z3", "AA3", "ZZ3", "AAA3", "XFD3"}) {
    EXPECT_NE(data.find("<c r=\"" + ref + "\""), std::string::npos) << ref;
  }
  EXPECT_NE(data.find("<c r=\"AB3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">x</t>"), std::string::npos);
  // Positions 25/26 and 701/702 side by side.
  EXPECT_NE(data.find("<c r=\"Z3\"/><c r=\"AA3\"/>"), std::string::npos);
  EXPECT_NE(data.find("<c r=\"ZZ3\"/><c r=\"AAA3\"/>"), std::string::npos);
}

TEST(XLSXWriter, NumberText) {
  struct Case {
    double v;
    std::string text;
  };
  // The cases sit where number printing tends to slip: sizes at which common formats turn to an
  // exponent, a negative zero that must lose its sign, and 0.1 + 0.2, which needs 17 digits to
  // read back. 9007199254740993 is 2^53 + 1, which no double holds; the literal is already
  // 9007199254740992 before XLSXNumber sees it.
  const Case cases[] = {
      {3, "3"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1e6, "1000000"},
      {1e-7, "0.0000001"},
      {-3, "-3"},
      {-0.0, "0"},
      {1e21, "1" + std::string(21, '0')},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    XLSXCell cell = XLSXNumber(c.v);
    EXPECT_EQ(cell.text, c.text);
    // The number is kept as it was given. For -0.0 this says nothing of the sign, since both zeros
    // compare equal.
    EXPECT_EQ(cell.number, c.v);
    EXPECT_EQ(SheetData({{cell}}), "<row r=\"1\"><c r=\"A1\"><v>" + c.text + "</v></c></row>");
  }
  EXPECT_EQ(XLSXDecimal(decimal::Decimal::Parse("12.5000")).text, "12.5");
  EXPECT_EQ(XLSXDecimal(decimal::Decimal::Parse("100")).text, "100");
  // The decimal's trailing zeros must not disturb the double: 0.1000 gives the same value as the
  // literal 0.1.
  EXPECT_EQ(XLSXDecimal(decimal::Decimal::Parse("0.1000")).number, 0.1);

  // A sheet has no number form for these: they become texts instead of a broken file.
  EXPECT_EQ(SheetData({{XLSXNumber(NAN), XLSXNumber(-INFINITY)}}),
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">NaN</t></is></c>"
            "<c r=\"B1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">-Inf</t></is></c></row>");
}

TEST(XLSXWriter, EscapingAndSheetNames) {
  struct Text {
    std::string in, out;
  };
  // The escape is an underscore, x, four hex digits and an underscore, and 5F is the code of the
  // underscore. In "a__x00aF_b" the first underscore starts no such run and stays; the second does
  // and becomes "_x005F_", giving "a__x005F_x00aF_b". Hex digits count in either case, the x only
  // in lower case.
  const Text texts[] = {
      {"a<b&c>d", "a&lt;b&amp;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"x\ty\nz\r", "x&#x9;y&#xA;z&#xD;"},
      // Control characters XML cannot carry take the format's escape; NUL is dropped.
      {"bell\x07!\x1f", "bell_x0007_!_x001F_"},
      {std::string("n\0ul", 4), "nul"},
      // An underscore that would begin an escape is escaped itself, nothing else is.
      {"_x000D_", "_x005F_x000D_"},
      {"a__x00aF_b", "a__x005F_x00aF_b"},
      {"_x005F_", "_x005F_x005F_"},
      {"_x00_ _xABCD _X0041_ x_0041_ snake_case_", "_x00_ _xABCD _X0041_ x_0041_ snake_case_"},
      {"\xEF\xBF\xBF|\xEF\xBF\xBE", "\uFFFD|\uFFFD"},
      {"bad\xFF" "byte", "bad\uFFFDbyte"},
      {"\xC0\x80", "\uFFFD\uFFFD"},   // an overlong form is two bad bytes
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"明细 \U0001F600 \uFFFD", "明细 \U0001F600 \uFFFD"},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(SheetData({{T(t.in)}}),
              "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + t.out + "</t></is></c></row>")
        << t.in;
  }

  // The cut counts characters, not bytes: the Chinese name of 35 characters keeps 31, which are 93
  // bytes. Trimming comes before the empty-name rule, so five spaces give "Sheet1".
  const Text names[] = {
      {"Q1/Q2 [plan]", "Q1-Q2 -plan-"},
      {"a*b:c?d\\e", "a-b-c-d-e"},
      {std::string(40, 'x'), std::string(31, 'x')},
      {"  padded\t", "padded"},
      {"     ", "Sheet1"},
      {"", "Sheet1"},
      {"R&D <x>", "R&amp;D &lt;x&gt;"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一"},
      {"\xFF", "\uFFFD"},
      {"\x01", ""},  // dropped by escaping, after the empty-name rule
  };
  for (const auto& n : names) {
    std::string wb = PartOf(BuildXLSXSingleSheet(n.in, {}), "xl/workbook.xml");
    // The 6 is the length of name=", and the value ends where the sheetId attribute begins, so
    // this relies on the two standing side by side in that order.
    size_t b = wb.find("name=\"") + 6;
    EXPECT_EQ(wb.substr(b, wb.find("\" sheetId") - b), n.out) << n.in;
  }
}

// Texts that hold escapes or what looks like one, as the reader and the peers see them.
const std::vector<std::string> kEscapeTexts = {
    "第二行\r\n第三行", "a\tb", "_x000D_", "x_x005F_y", "snake_case_name", "__x0041__", "_x12"};

// The carriage return is the delicate one: an XML parser turns a raw "\r\n" into "\n", so the text
// survives only because the writer puts out a character reference.
TEST(XLSXWriter, ControlCharactersAndEscapesReadBackAsTheText) {
  std::vector<XLSXCell> row;
  for (const auto& t : kEscapeTexts) row.push_back(T(t));
  row.push_back(T("铃\x07声\x1b"));
  auto rows = ParseXLSXFirstSheet(BuildXLSXSingleSheet("S", {row}));
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> want = kEscapeTexts;
  want.push_back("铃\x07声\x1b");
  // The cast views the row as the plain vector of strings it holds, the same type as the expected
  // value.
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(rows[0]), want);

  // Loaded and saved again by openpyxl, which keeps inline texts as they stand (escapes
  // included), the file still reads back as the texts.
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  dir.Write("out.xlsx", BuildXLSXSingleSheet("S", {row}));
  auto r = RunPython(R"(
import sys, warnings, openpyxl
warnings.simplefilter("ignore")
wb = openpyxl.load_workbook(sys.argv[1])
wb.save(sys.argv[2])
)",
                     {dir.File("out.xlsx"), dir.File("again.xlsx")});
  ASSERT_EQ(r.status, 0) << r.out;
  rows = ParseXLSXFirstSheet(dir.Read("again.xlsx"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(rows[0]), want);
}

// Numbers come back as the text that was written, so 1e21 returns as 22 digits. The empty fourth
// row is kept and returns as one empty text, not as a row without cells.
TEST(XLSXWriter, ReadsBackThroughOurReader) {
  EXPECT_EQ(ParseXLSXFirstSheet(BuildXLSXSingleSheet("S", kMixed)),
            (std::vector<XLSXRow>{
                {"名称", "数量", "金额", "备注"},
                {"螺丝 M3", "3", "0.1", "a<&\"'b"},
                {"", "1000000000000000000000", "-3", "line1\nline2"},
                {""},
                {"12.5", "0.0000001", "x\ty"},
            }));
}

// Rows from a generator: the file goes out while they come, in pieces of a few dozen
// kilobytes, so what is held never grows with the rows; the pieces together are the same
// workbook as the one built at once.
TEST(XLSXWriter, TheSheetGoesOutWhileRowsCome) {
  constexpr uint64_t kRows = 100000;
  // Each row depends on its index alone, so the same sheet can be made again for the one-piece
  // build. 100003 is a prime above kRows, so i * 7919 % 100003 differs in each row and leaves the
  // compressor less to fold away.
  auto row_of = [](uint64_t i) {
    return std::vector<XLSXCell>{T("2026-" + std::to_string(i % 12 + 1)), T("凭证 " + std::to_string(i * 7919 % 100003)),
                                 XLSXNumber(static_cast<double>(i) * 0.25), T(i % 3 ? "借" : "贷")};
  };
  // Keeps all bytes for the later comparison and the size of the largest single Write, which shows
  // how much is handed over at once.
  struct Sink : io::Writer {
    std::string bytes;
    size_t largest = 0;
    void Write(std::string_view p) override {
      bytes += p;
      largest = std::max(largest, p.size());
    }
  } sink;
  XLSXSheetWriter w("流水", sink);
  // Taken before the first row, so what lies beyond it comes from the sheet and the archive's
  // directory.
  const size_t fixed = sink.bytes.size();
  EXPECT_GT(fixed, 0u) << "the fixed parts go out first";
  uint64_t rows_since_output = 0, longest_gap = 0;
  size_t seen = sink.bytes.size();
  for (uint64_t i = 0; i < kRows; ++i) {
    w.AddRow(row_of(i));
    if (sink.bytes.size() != seen) {
      seen = sink.bytes.size();
      rows_since_output = 0;
    } else {
      // Counts the rows in a run that brought no output, the present one included, and keeps the
      // longest run.
      longest_gap = std::max(longest_gap, ++rows_since_output);
    }
    // No piece is larger than 64 KiB, as checked after Finish, so passing that amount means that
    // at least two pieces have gone out by now.
    if (i == kRows / 2) {
      EXPECT_GT(sink.bytes.size(), fixed + (64u << 10)) << "nothing went out by half way";
    }
  }
  w.Finish();
  EXPECT_EQ(w.rows(), kRows);
  EXPECT_LE(sink.largest, size_t{64} << 10);
  // A few thousand rows of this size pass between two pieces, never the whole sheet.
  EXPECT_LT(longest_gap, 20000u);

  Sheet whole;
  for (uint64_t i = 0; i < kRows; ++i) whole.push_back(row_of(i));
  const std::string built = BuildXLSXSingleSheet("流水", whole);
  // Where the pieces were cut leaves no trace in the file.
  EXPECT_EQ(sink.bytes, built);
  std::vector<XLSXRow> back = ParseXLSXFirstSheet(sink.bytes);
  ASSERT_EQ(back.size(), kRows);
  // The last index is 99999: 99999 % 12 is 3, giving month 4; a quarter of it is 24999.75; and it
  // divides by 3, giving "贷".
  EXPECT_EQ(back[kRows - 1], (XLSXRow{"2026-4", "凭证 " + std::to_string((kRows - 1) * 7919 % 100003), "24999.75", "贷"}));
}

TEST(XLSXWriter, OpenpyxlReadsEveryCell) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  dir.Write("out.xlsx", BuildXLSXSingleSheet("Q1/Q2 [plan]", kMixed));
  auto r = RunPython(R"(
import sys, warnings, openpyxl
warnings.simplefilter("ignore")
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
for row in wb.active.iter_rows(values_only=True):
    print(repr(row))
)",
                     {dir.File("out.xlsx")});
  ASSERT_EQ(r.status, 0) << r.out;
  // repr shows types as well as values: 3 and 1e21 come back as whole numbers, as they were
  // written without a point, and the empty text comes back as None. openpyxl fills shorter rows
  // with None up to the four columns of the widest.
  EXPECT_EQ(r.out,
            "['Q1-Q2 -plan-']\n"
            "('名称', '数量', '金额', '备注')\n"
            "('螺丝 M3', 3, 0.1, 'a<&\"\\'b')\n"
            "(None, 1000000000000000000000, -3, 'line1\\nline2')\n"
            "(None, None, None, None)\n"
            "(12.5, 1e-07, 'x\\ty', None)\n");
}

TEST(XLSXWriter, LibreOfficeReadsEveryCell) {
  if (!HaveSoffice()) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  dir.Write("out.xlsx", BuildXLSXSingleSheet("明细", kMixed));
  // Re-saved by LibreOffice, then read back: LibreOffice writes its own package (shared
  // strings, styles), so every value passed through its understanding of our file.
  std::string resaved = LibreOfficeConvert(dir, "out.xlsx", "xlsx");
  ASSERT_NE(resaved, "");
  // Only this half needs openpyxl; the check through the project's reader below runs without it.
  if (HaveOpenpyxl()) {
    auto r = RunPython(R"(
import sys, warnings, openpyxl
warnings.simplefilter("ignore")
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
for row in wb.active.iter_rows(values_only=True):
    print(repr(row))
)",
                       {dir.File(resaved)});
    ASSERT_EQ(r.status, 0) << r.out;
    // The one difference from the direct openpyxl reading is 1e+21, now a float, because
    // LibreOffice stores the number with an exponent.
    EXPECT_EQ(r.out,
              "['明细']\n"
              "('名称', '数量', '金额', '备注')\n"
              "('螺丝 M3', 3, 0.1, 'a<&\"\\'b')\n"
              "(None, 1e+21, -3, 'line1\\nline2')\n"
              "(None, None, None, None)\n"
              "(12.5, 1e-07, 'x\\ty', None)\n");
  }
  std::vector<XLSXRow> rows = ParseXLSXFirstSheet(dir.Read(resaved));
  // With the fourth of the five rows gone, the fifth is found at index 3.
  ASSERT_EQ(rows.size(), 4u);  // LibreOffice stores no element for the empty row
  EXPECT_EQ(rows[1], (XLSXRow{"螺丝 M3", "3", "0.1", "a<&\"'b"}));
  EXPECT_EQ(rows[3], (XLSXRow{"12.5", "1E-007", "x\ty"}));  // numbers as LibreOffice stores them
}

}  // namespace
}  // namespace tamrel::ucbase
