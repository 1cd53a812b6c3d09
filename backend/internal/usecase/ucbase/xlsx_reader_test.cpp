#include "internal/usecase/ucbase/xlsx_reader.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/usecase/ucbase/validation.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"
#include "internal/usecase/ucbase/xlsx_text.hpp"
#include "platform/xml/xml.hpp"
#include "platform/zip/zip_testing.hpp"

namespace tamrel::ucbase {
namespace {

using ::testing::ElementsAre;
using Rows = std::vector<XLSXRow>;
using namespace testing;
using namespace std::string_literals;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string ReadError(const std::string& file, const XLSXReadLimits& limits = {}) {
  return ErrorOf([&] { ParseXLSXFirstSheet(file, limits); });
}

// Raw Deflate data inflated whole, or nothing when it does not inflate.
std::optional<std::string> Inflate(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool WellFormed(const std::string& document) {
  try {
    xml::Handler ignore;
    xml::Parse(document, ignore);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A sheet as a damaged copy of a workbook holds it: one byte of its deflated data is
// changed where the data still inflates, to as many other bytes, so that only its
// checksum (that of the sheet as written) tells that it is not the sheet; what it
// inflates to (`*garbage`) is no XML.
zip::testing::RawEntry GarbledSheet(const std::string& sheet, std::string* garbage) {
  zip::testing::RawEntry e = zip::testing::Deflated("xl/worksheets/sheet1.xml", sheet);
  for (size_t at = e.payload.size() / 3; at < e.payload.size(); ++at) {
    std::string changed = e.payload;
    changed[at] = static_cast<char>(changed[at] ^ 0x5a);
    std::optional<std::string> out = Inflate(changed);
    if (out && out->size() == sheet.size() && *out != sheet && !WellFormed(*out)) {
      e.payload = std::move(changed);
      *garbage = std::move(*out);
      return e;
    }
  }
  throw std::runtime_error("no byte of the deflated sheet changes it and still inflates");
}

// The fixture: a first sheet 明细 followed by Sheet1, cells in A1, C1 and B2, a blank
// row 3 that the file does not store, and a row of typed values.
constexpr const char* kOpenpyxlFixture = R"(
import sys, datetime, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "明细"
ws["A1"] = "a"; ws["C1"] = "c"; ws["B2"] = "b"
row = ["  abc  ", 42, 0.1, 1234.5, datetime.date(2024, 1, 15), True, False, -3.25, "明细文本", "a"]
for i, v in enumerate(row):
    ws.cell(row=4, column=i + 1, value=v)
wb.create_sheet("Sheet1")["A1"] = "wrong sheet"
wb.save(sys.argv[1])
)";

const Rows kFixtureRows = {
    {"a", "", "c"},
    {"", "b"},
    {"abc", "42", "0.1", "1234.5", "45306", "1", "0", "-3.25", "明细文本", "a"},
};

std::vector<int64_t> Numbers(const Rows& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.number);
  return out;
}

// Texts as people type them, with line breaks, tabs and underscores, and what looks like
// an escape; the peers write them each in their way.
const std::vector<std::string> kTypedTexts = {
    "第一行\n第二行", "第二行\r\n第三行", "a\tb", "snake_case_name", "_x000D_", "x_x005F_y", "__init__"};

constexpr const char* kTypedFixture = R"(
import sys, json
texts = json.loads(sys.argv[2])
if sys.argv[1] == "openpyxl":
    import openpyxl
    wb = openpyxl.Workbook()
    for i, t in enumerate(texts):
        wb.active.cell(row=1, column=i + 1, value=t)
    wb.save(sys.argv[3])
else:
    import xlsxwriter
    wb = xlsxwriter.Workbook(sys.argv[3])
    ws = wb.add_worksheet()
    for i, t in enumerate(texts):
        ws.write_string(0, i, t)
    wb.close()
)";

std::string JsonArray(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& t : texts) {
    if (out.size() > 1) out += ",";
    out += "\"";
    for (char c : t) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c == '"' || c == '\\') out += std::string("\\") + c;
      else out += c;
    }
    out += "\"";
  }
  return out + "]";
}

class PeerFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    auto r = RunPython(kOpenpyxlFixture, {dir_.File("book.xlsx")});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  TempDir dir_;
};

TEST_F(PeerFixtures, OpenpyxlFileReadsFromTheFirstSheet) {
  // openpyxl writes texts as inline strings.
  Rows rows = ParseXLSXFirstSheet(dir_.Read("book.xlsx"));
  EXPECT_EQ(rows, kFixtureRows);
  // The row after the omitted blank row 3 keeps its sheet number.
  EXPECT_THAT(Numbers(rows), ElementsAre(1, 2, 4));
}

TEST_F(PeerFixtures, LibreOfficeFileReadsTheSame) {
  // LibreOffice writes texts as shared strings, booleans with formulas, and styles.
  if (!HaveSoffice()) GTEST_SKIP() << "LibreOffice is not installed";
  // In the same run it re-saves the XlsxWriter file of typed texts, escaping in its
  // shared strings what XlsxWriter escaped: they read back as typed.
  auto w = RunPython(kTypedFixture, {"xlsxwriter", JsonArray(kTypedTexts), dir_.File("typed.xlsx")});
  bool typed = w.status == 0;
  std::vector<std::string> outs =
      LibreOfficeConvertAll(dir_, typed ? std::vector<std::string>{"book.xlsx", "typed.xlsx"}
                                        : std::vector<std::string>{"book.xlsx"}, "xlsx");
  ASSERT_NE(outs[0], "");
  Rows rows = ParseXLSXFirstSheet(dir_.Read(outs[0]));
  EXPECT_EQ(rows, kFixtureRows);
  EXPECT_THAT(Numbers(rows), ElementsAre(1, 2, 4));
  if (!typed) return;  // python3-xlsxwriter is not installed
  ASSERT_NE(outs[1], "");
  rows = ParseXLSXFirstSheet(dir_.Read(outs[1]));
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> want = kTypedTexts;
  want[1] = "第二行\n第三行";  // LibreOffice keeps a line break as one line feed
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(rows[0]), want);
}

// Rows without a readable number follow the row before them; rows made by hand carry
// none and count by position.
TEST(XLSXRowNumbers, MissingOrBadNumbersFollowTheRowBefore) {
  Rows rows = ParseXLSXFirstSheet(OneSheet(
      "<row><c><v>a</v></c></row><row r=\"5\"><c><v>b</v></c></row><row><c><v>c</v></c></row>"
      "<row r=\"x\"/><row r=\"0\"/><row r=\" 12 \"/>"));
  EXPECT_THAT(Numbers(rows), ElementsAre(1, 5, 6, 7, 8, 12));
  EXPECT_EQ(RowNumber(rows, 1), 5);
  const Rows by_hand = {{"h"}, {"x"}};
  EXPECT_EQ(RowNumber(by_hand, 1), 2);
}

TEST_F(PeerFixtures, StrictVariantFindsNoSheet) {
  // The strict variant names the relationship id in another namespace.
  auto r = RunPython(R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
dst = zipfile.ZipFile(sys.argv[2], "w")
for i in src.infolist():
    data = src.read(i)
    data = data.replace(b"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
                        b"http://purl.oclc.org/ooxml/officeDocument/relationships")
    data = data.replace(b"http://schemas.openxmlformats.org/spreadsheetml/2006/main",
                        b"http://purl.oclc.org/ooxml/spreadsheetml/main")
    dst.writestr(i, data)
dst.close()
)",
                     {dir_.File("book.xlsx"), dir_.File("strict.xlsx")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadError(dir_.Read("strict.xlsx")), "未找到首个工作表文件");
}

TEST(XLSXReader, CellsAndStrings) {
  const std::string shared =
      std::string("<sst xmlns=\"") + kMainNS + "\">"
      "<si><t>zero</t></si>"
      "<si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh><t>phonetic</t></rPh></si>"
      "<si><t/><r><t>runs win over an empty t</t></r></si>"
      "<si><t xml:space=\"preserve\">  padded  </t></si>"
      "<si><t>four</t></si></sst>";
  const std::string data =
      "<row r=\"1\">"
      "<c r=\"A1\" t=\"s\"><v>0</v></c>"
      "<c r=\"B1\" t=\"s\"><v> 1 </v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c>"
      "<c r=\"D1\" t=\"s\"><v>3</v></c>"
      "<c r=\"E1\" t=\"s\"><v>7</v></c>"      // beyond a table of 5
      "<c r=\"F1\" t=\"s\"><v>-1</v></c>"
      "<c r=\"G1\" t=\"s\"><v>1.0</v></c>"
      "<c r=\"H1\" t=\"inlineStr\"><v>ignored</v><is><t>inline</t></is></c>"
      "<c r=\"I1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>runs</t></r></is></c>"
      "<c r=\"J1\" t=\"b\"><v>1</v></c>"
      "<c r=\"K1\" t=\"e\"><v>#DIV/0!</v></c>"
      "<c r=\"L1\"><v>  </v><is><t>fallback</t></is></c>"
      "<c r=\"M1\" t=\"str\"><f>A1</f><v>formula result</v></c>"
      "<c r=\"N1\" t=\"x-unknown\"/>"
      "</row>"
      "<row r=\"2\"/>"                                          // stored but without cells
      "<row r=\"9\"><c r=\"b9\"><v>first</v></c><c r=\"B9\"><v>second</v></c><c><v>no ref</v></c></row>"
      "<row><c r=\"C1\"><v>&#x3000;全角空格&#x3000;</v></c></row>";
  EXPECT_EQ(ParseXLSXFirstSheet(OneSheet(data, shared)),
            (Rows{
                {"zero", "rich", "runs win over an empty t", "padded", "", "", "", "inline", "inruns", "1",
                 "#DIV/0!", "fallback", "formula result", ""},
                {""},
                {"no ref", "second"},
                {"", "", "全角空格"},
            }));

  EXPECT_EQ(ParseXLSXFirstSheet(OneSheet("")), Rows{});  // no rows at all
}

TEST(XLSXReader, FindsTheFirstSheetThroughItsRelationship) {
  const std::string workbook = Workbook(
      "<sheet name=\"明细\" sheetId=\"7\" state=\"hidden\" r:id=\"rId9\"/>"
      "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>");
  const std::string other = Sheet("<row><c r=\"A1\"><v>wrong</v></c></row>");
  const std::string wanted = Sheet("<row><c r=\"A1\"><v>right</v></c></row>");
  for (std::string target : {"worksheets/sheet1.xml", "/xl/worksheets/sheet1.xml", "../xl/worksheets/sheet1.xml",
                             "./worksheets//sheet1.xml"}) {
    std::string rels = Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet2.xml\"/>"
                            "<Relationship Id=\"rId9\" Target=\"worksheets/old.xml\"/>"
                            "<Relationship Id=\"rId9\" Target=\"" + target + "\"/>");  // the later one wins
    std::string file = Package({{"xl/worksheets/sheet2.xml", other},
                                {"xl/worksheets/sheet1.xml", wanted},
                                {"xl/_rels/workbook.xml.rels", rels},
                                {"xl/workbook.xml", workbook}});
    EXPECT_EQ(ParseXLSXFirstSheet(file), (Rows{{"right"}})) << target;
  }
}

TEST(XLSXReader, PackageErrors) {
  const std::string wb = Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>");
  const std::string rels = Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>");
  const std::string sheet = Sheet("");
  struct Case {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string error;
  };
  const Case cases[] = {
      {{{"xl/_rels/workbook.xml.rels", rels}}, "xlsx 缺少 workbook.xml"},
      {{{"xl/workbook.xml", wb}}, "xlsx 缺少 workbook 关系文件"},
      {{{"xl/workbook.xml", "<workbook>"}, {"xl/_rels/workbook.xml.rels", rels}},
       "解析 workbook.xml 失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入"},
      {{{"xl/workbook.xml", Workbook("")}, {"xl/_rels/workbook.xml.rels", rels}}, "xlsx 中没有工作表"},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", "<a></b>"}},
       "解析 workbook 关系文件失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入"},
      {{{"xl/workbook.xml", Workbook("<sheet name=\"S\" r:id=\"rId2\"/>")}, {"xl/_rels/workbook.xml.rels", rels}},
       "未找到首个工作表文件"},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", Rels("<Relationship Id=\"rId1\" Target=\"\"/>")}},
       "未找到首个工作表文件"},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}}, "工作表文件[xl/worksheets/sheet1.xml]不存在"},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", sheet},
        {"xl/sharedStrings.xml", "<sst><si></sst>"}},
       "解析 sharedStrings.xml 失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入"},
      {{{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/worksheets/sheet1.xml", "<worksheet>&bad;</worksheet>"}},
       "解析工作表失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadError(Package(c.parts)), c.error);
  }
  // An empty shared-string part is an empty table, not an error.
  EXPECT_EQ(ParseXLSXFirstSheet(Package({{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels},
                                         {"xl/worksheets/sheet1.xml", Sheet("<row><c t=\"s\"><v>0</v></c></row>")},
                                         {"xl/sharedStrings.xml", ""}})),
            (Rows{{""}}));

  const std::string not_workbook =
      "读取 xlsx 文件失败: 文件不是有效的 xlsx 格式或已损坏，请另存为 .xlsx 后重新导入";
  EXPECT_EQ(ReadError("PK but not a zip archive"), not_workbook);
  EXPECT_EQ(ReadError(""), not_workbook);
  EXPECT_EQ(ReadError("姓名,类别\n张三,员工\n"), not_workbook);

  zip::testing::RawEntry bad = zip::testing::Stored("xl/workbook.xml", wb);
  bad.crc ^= 1;
  EXPECT_EQ(ReadError(zip::testing::Build(
                {bad, zip::testing::Stored("xl/_rels/workbook.xml.rels", rels)})),
            "读取 xlsx 文件失败: 条目[xl/workbook.xml]已损坏，无法解压");
}

// A part whose data is damaged unpacks to garbage that the parser refuses long before the
// part's end, where its checksum is checked: the damage is what the user hears of, in
// every form the garbage takes. The same bytes with their own checksum are merely no XML.
TEST(XLSXReader, DamagedPartIsToldBeforeWhatItsGarbageSays) {
  const std::string wb = Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>");
  const std::string rels = Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>");
  std::string rows;
  for (int i = 1; i <= 300; ++i) {
    rows += fmt::format("<row r=\"{0}\"><c r=\"A{0}\" t=\"inlineStr\"><is><t>第{0}行</t></is></c></row>", i);
  }
  const std::string sheet = Sheet(rows);
  std::string garbage;
  const zip::testing::RawEntry garbled = GarbledSheet(sheet, &garbage);
  auto with_sheet = [&](zip::testing::RawEntry entry) {
    return zip::testing::Build({zip::testing::Stored("xl/workbook.xml", wb),
                                zip::testing::Stored("xl/_rels/workbook.xml.rels", rels), std::move(entry)});
  };
  // Stored: the changed byte is in the sheet's text itself.
  zip::testing::RawEntry stored_bad = zip::testing::Stored("xl/worksheets/sheet1.xml", sheet);
  stored_bad.payload[sheet.find("<row")] = '\x01';
  zip::testing::RawEntry too_many_rows = zip::testing::Stored("xl/worksheets/sheet1.xml", sheet);
  too_many_rows.payload[too_many_rows.payload.size() - 30] ^= 0x01;  // after the second row
  XLSXReadLimits one_row;
  one_row.max_rows = 1;
  const std::string damaged = "读取 xlsx 文件失败: 条目[xl/worksheets/sheet1.xml]已损坏，无法解压";
  struct Case {
    const char* what;
    std::string file;
    XLSXReadLimits limits;
    std::string error;
  };
  const Case cases[] = {
      {"deflated data changed", with_sheet(garbled), {}, damaged},
      {"stored text changed", with_sheet(stored_bad), {}, damaged},
      {"changed past a refusal of its rows", with_sheet(too_many_rows), one_row, damaged},
      {"the garbage as written", with_sheet(zip::testing::Deflated("xl/worksheets/sheet1.xml", garbage)), {},
       "解析工作表失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入"},
      {"the sheet as written", with_sheet(zip::testing::Deflated("xl/worksheets/sheet1.xml", sheet)), one_row,
       "工作表行数超过上限 1 行"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.file, c.limits), c.error) << c.what;
}

// Whatever the reader refuses is the uploaded file's fault, for the user to mend: every
// refusal is a validation error, so each import answers it as such; only a busy server is
// not.
TEST(XLSXReader, RefusalsAreValidationErrors) {
  auto kind = [](const std::string& file, const XLSXReadLimits& limits = {}) {
    try {
      ParseXLSXFirstSheet(file, limits);
    } catch (const std::exception& e) {
      return std::string(errors::Is(e, kErrValidation) ? "validation: " : "other: ") + e.what();
    }
    return std::string("(no error)");
  };
  XLSXReadLimits few_rows;
  few_rows.max_rows = 1;
  const std::string two_rows =
      OneSheet("<row><c t=\"inlineStr\"><is><t>a</t></is></c></row><row/>");
  EXPECT_EQ(kind("not a workbook").rfind("validation: 读取 xlsx 文件失败: ", 0), 0u);
  EXPECT_EQ(kind(zip::testing::EncryptedOfficeFile()).rfind("validation: 读取 xlsx 文件失败: 文件已加密", 0),
            0u);
  EXPECT_EQ(kind(OneSheet("<row><c")).rfind("validation: 解析工作表失败: ", 0), 0u)
      << kind(OneSheet("<row><c"));
  EXPECT_EQ(kind(two_rows, few_rows), "validation: 工作表行数超过上限 1 行");
  EXPECT_EQ(kind(two_rows), "(no error)");
}

TEST(XLSXReader, ColumnIndex) {
  struct Case {
    const char* ref;
    int index;
  };
  const Case cases[] = {{"A1", 0},  {"Z1", 25},   {"AA10", 26},    {"AB1", 27},   {"a3", 0},
                        {"", 0},    {"12", 0},    {" c7 ", 2},     {"ZZ1", 701},  {"AAA1", 702},
                        {"XFD1", 16383}, {"xfd1048576", 16383}};
  for (const auto& c : cases) EXPECT_EQ(CellColumnIndex(c.ref), c.index) << c.ref;
  EXPECT_EQ(ErrorOf([] { CellColumnIndex("XFE1"); }), "单元格引用[XFE1]超出最大列 XFD");
  EXPECT_EQ(ErrorOf([] { CellColumnIndex(std::string(100000, 'Z') + "1"); }),
            "单元格引用[ZZZZZZZZZZZZZZZZ...]超出最大列 XFD");
}

// Files that would make the reader unpack or allocate without bound are refused.
TEST(XLSXReader, Limits) {
  // A worksheet that unpacks to almost 4 GiB from a few megabytes: parsed as it unpacks,
  // it is refused at its first piece, holding none of it.
  const std::string wb = Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>");
  const std::string rels = Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>");
  std::string bomb = zip::testing::Build({zip::testing::Stored("xl/workbook.xml", wb),
                                          zip::testing::Stored("xl/_rels/workbook.xml.rels", rels),
                                          zip::testing::ZeroBomb("xl/worksheets/sheet1.xml", 4095)});
  EXPECT_EQ(ReadError(bomb), "解析工作表失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入");
  EXPECT_LT(zip::testing::PeakRssMib(), 700);

  // A cell past XFD, and rows of cells at XFD that would be billions of empty texts.
  EXPECT_EQ(ReadError(OneSheet("<row><c r=\"XFE1\"><v>x</v></c></row>")), "单元格引用[XFE1]超出最大列 XFD");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "<row><c r=\"XFD1\"/></row>";
  EXPECT_EQ(ReadError(OneSheet(wide)), "工作表单元格数超过上限 4194304 个");

  const std::string three_rows = OneSheet("<row><c><v>1</v></c></row><row/><row><c r=\"C3\"/></row>");
  struct Case {
    XLSXReadLimits limits;
    std::string error;
  };
  XLSXReadLimits l;
  const Case cases[] = {
      {{l.max_entry_size, l.max_total_size, 3, 3, 5}, "(no error)"},  // 3 rows of widths 1, 1, 3
      {{l.max_entry_size, l.max_total_size, 3, 2, 5}, "工作表行数超过上限 2 行"},
      {{l.max_entry_size, l.max_total_size, 3, 3, 4}, "工作表单元格数超过上限 4 个"},
      {{l.max_entry_size, l.max_total_size, 2, 3, 5}, "xlsx 文件条目过多: 超过 2 个"},
      {{100, l.max_total_size, 3, 3, 5}, "xlsx 文件解压后过大: 条目[xl/workbook.xml]超过 100 字节"},
      {{1000, 400, 3, 3, 5}, "xlsx 文件解压后过大: 总大小超过 400 字节"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(three_rows, c.limits), c.error);
}

// Markup that costs the parser per element, and strings that cost the result per cell.
TEST(XLSXReader, NestingAndSharedTextsAreBounded) {
  // A million runs nested inside one inline string: refused at the 65th level, whichever
  // part holds them.
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<r>";
  const std::string nested_cell = "<row><c t=\"inlineStr\"><is>" + deep + "</is></c></row>";
  EXPECT_EQ(ReadError(OneSheet(nested_cell)), "解析工作表失败: 元素嵌套超过 64 层");
  EXPECT_EQ(ReadError(OneSheet("", "<sst><si>" + deep + "</si></sst>")),
            "解析 sharedStrings.xml 失败: 元素嵌套超过 64 层");
  // Deep but bounded markup inside skipped content is read past.
  std::string skipped;
  for (int i = 0; i < 50; ++i) skipped += "<x>";
  for (int i = 0; i < 50; ++i) skipped += "</x>";
  EXPECT_EQ(ParseXLSXFirstSheet(OneSheet("<row><c><extLst>" + skipped + "</extLst><v>1</v></c></row>")),
            (Rows{{"1"}}));

  // One long shared string referenced by many cells.
  std::string cells;
  for (int i = 0; i < 200; ++i) cells += "<c t=\"s\"><v>0</v></c>";
  const std::string shared = "<sst><si><t>" + std::string(1000, 'x') + "</t></si></sst>";
  XLSXReadLimits l;
  l.max_text_bytes = 100000;
  EXPECT_EQ(ReadError(OneSheet("<row>" + cells + "</row>", shared), l), "工作表文本超过上限 100000 字节");
  l.max_text_bytes = 200000;
  EXPECT_EQ(ReadError(OneSheet("<row>" + cells + "</row>", shared), l), "(no error)");
}

// A cell longer than a spreadsheet keeps is not held, in whichever form the file stores
// it: the row carries an empty text and the column's mark, and the import refuses it by
// its row and heading.
TEST(XLSXReader, TooLongCellsAreMarkedNotHeld) {
  auto text = [](size_t chars) {
    std::string s;
    for (size_t i = 0; i < chars; ++i) s += "字";  // three bytes: characters are counted, not bytes
    return s;
  };
  const std::string header =
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>编号</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>名称</t></is></c></row>";
  struct Form {
    const char* name;
    std::function<std::string(const std::string&)> cell;  // the B5 cell holding the text
    bool shared;  // the text goes to shared string 1 instead
  };
  const Form forms[] = {
      {"inline",
       [](const std::string& t) {
         return "<c r=\"B5\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
       },
       false},
      {"inline runs",
       [](const std::string& t) {
         size_t half = t.size() / 6 * 3;
         return "<c r=\"B5\" t=\"inlineStr\"><is><r><t>" + t.substr(0, half) + "</t></r><r><t>" +
                t.substr(half) + "</t></r></is></c>";
       },
       false},
      {"value", [](const std::string& t) { return "<c r=\"B5\" t=\"str\"><v>" + t + "</v></c>"; },
       false},
      {"shared", [](const std::string&) { return std::string("<c r=\"B5\" t=\"s\"><v>1</v></c>"); },
       true},
  };
  for (const Form& f : forms) {
    for (size_t chars : {kMaxCellChars, kMaxCellChars + 1}) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(chars));
      const std::string t = text(chars);
      // Shared string 0 is too long as well but no cell uses it: it costs nothing.
      const std::string sst =
          "<sst><si><t>" + text(kMaxCellChars + 1) + "</t></si><si>" +
          (f.shared ? "<r><t>" + t.substr(0, 30) + "</t></r><r><t>" + t.substr(30) + "</t></r>"
                    : std::string("<t>x</t>")) +
          "</si></sst>";
      Rows rows = ParseXLSXFirstSheet(
          OneSheet(header + "<row r=\"5\"><c r=\"A5\"><v>1</v></c>" + f.cell(t) + "</row>", sst));
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_TRUE(rows[0].too_long.empty());
      if (chars == kMaxCellChars) {
        EXPECT_EQ(rows[1][1], t);
        EXPECT_TRUE(rows[1].too_long.empty());
        EXPECT_NO_THROW(RefuseTooLongCells(rows));
      } else {
        EXPECT_EQ(rows[1], XLSXRow({"1", ""}));
        EXPECT_THAT(rows[1].too_long, ElementsAre(1));
        EXPECT_EQ(ErrorOf([&] { RefuseTooLongCells(rows); }),
                  "第5行名称超过 32767 个字符，不能导入");
      }
    }
  }

  const std::string long_cell = "<is><t>" + std::string(kMaxCellChars + 1, 'x') + "</t></is>";
  struct Case {
    const char* name;
    std::string sheet_data;
    std::string error;
  } cases[] = {
      // A later cell of the same column replaces the mark, and the mark replaces a text.
      {"replaced",
       header + "<row><c r=\"B2\" t=\"inlineStr\">" + long_cell +
           "</c><c r=\"B2\"><v>1</v></c></row>",
       "(no error)"},
      {"replacing",
       header + "<row><c r=\"B2\"><v>1</v></c><c r=\"B2\" t=\"inlineStr\">" + long_cell +
           "</c></row>",
       "第2行名称超过 32767 个字符，不能导入"},
      // A column without a heading, and a too-long heading, are named by their letters.
      {"no heading", header + "<row><c r=\"D2\" t=\"inlineStr\">" + long_cell + "</c></row>",
       "第2行D列超过 32767 个字符，不能导入"},
      {"long heading",
       "<row><c r=\"A1\"><v>1</v></c><c r=\"C1\" t=\"inlineStr\">" + long_cell + "</c></row>",
       "第1行C列超过 32767 个字符，不能导入"},
      // The first of several in row order, then in column order within the row.
      {"first",
       header + "<row r=\"3\"><c r=\"B3\" t=\"inlineStr\">" + long_cell +
           "</c><c r=\"A3\" t=\"inlineStr\">" + long_cell +
           "</c></row><row r=\"4\"><c r=\"A4\" t=\"inlineStr\">" + long_cell + "</c></row>",
       "第3行编号超过 32767 个字符，不能导入"},
      // White space counts: the cell as stored is what a spreadsheet would have to keep.
      {"spaces",
       header + "<row><c r=\"B2\" t=\"inlineStr\"><is><t>" + std::string(kMaxCellChars + 1, ' ') +
           "</t></is></c></row>",
       "第2行名称超过 32767 个字符，不能导入"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = ParseXLSXFirstSheet(OneSheet(c.sheet_data));
    EXPECT_EQ(ErrorOf([&] { RefuseTooLongCells(rows); }), c.error);
  }
}

// Decoding takes a turn of a process-wide budget: the others wait, then are refused.
TEST(XLSXReader, DecodingWaitsForATurn) {
  const std::string file = OneSheet("<row><c><v>1</v></c></row>");
  WorkBudget one(1, std::chrono::milliseconds(0));
  XLSXReadLimits l;
  l.budget = &one;
  {
    WorkBudget::Slot held = one.Acquire();
    EXPECT_EQ(ReadError(file, l), "服务器繁忙，请稍后重试");
    try {
      ParseXLSXFirstSheet(file, l);
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrServerBusy));
      EXPECT_FALSE(errors::Is(e, kErrValidation));  // the server's state, not the file's fault
    }
  }
  EXPECT_EQ(ParseXLSXFirstSheet(file, l), (Rows{{"1"}}));  // the turn came back

  // The process's budget has two turns; a third reader waits until one is given back.
  std::optional<WorkBudget::Slot> a(SpreadsheetBudget().Acquire());
  WorkBudget::Slot b = SpreadsheetBudget().Acquire();
  std::atomic<bool> released = false;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    a.reset();
  });
  EXPECT_EQ(ParseXLSXFirstSheet(file), (Rows{{"1"}}));
  EXPECT_TRUE(released);
  releaser.join();
}

TEST(XLSXReader, RowValue) {
  const HeaderIndex index = {{"名称", 0}, {"金额", 2}, {"备注", 5}, {"", 1}};
  const XLSXRow row = {" 甲 ", "x", "1,000"};
  EXPECT_EQ(RowValue(row, index, "名称"), "甲");
  EXPECT_EQ(RowValue(row, index, "金额"), "1,000");
  EXPECT_EQ(RowValue(row, index, "备注"), "");  // beyond the row
  EXPECT_EQ(RowValue(row, index, "未知"), "");
  EXPECT_EQ(RowValue(row, index, ""), "");
}

TEST(XLSXNumbers, ParseDecimalAndParseAmount) {
  struct Case {
    const char* text;
    const char* decimal;  // ParseDecimal
    const char* amount;   // ParseAmount
  };
  const Case cases[] = {
      {"1,234.5", "1234.5", "1234.5"},
      {"1.2.3", "0", "0"},
      {"", "0", "0"},
      {"abc", "0", "0"},
      {"  -12.50 ", "-12.5", "-12.5"},
      {".5", "0.5", "0.5"},
      {"5.", "5", "5"},
      {"1.5e3", "1500", "1500"},
      {"+1000", "1000", "1000"},
      {"(1,234.50)", "0", "-1234.5"},
      {"（1,234.50）", "0", "-1234.5"},
      {"1,234.50-", "0", "-1234.5"},
      {"1,200.00 -", "0", "-1200"},
      {"¥1,000", "0", "1000"},
      {"￥ 88", "0", "88"},
      {"$¥$5", "0", "5"},
      {"(¥12)", "0", "-12"},
      {"(-5)", "0", "5"},    // marked negative and signed: positive
      {"( 7 )", "0", "-7"},
      {"()", "0", "0"},
      {"12%", "0", "0"},
      {"1e999999999", "0", "0"},  // an exponent beyond reason reads as unreadable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text).ToString(), c.decimal) << c.text;
    EXPECT_EQ(ParseAmount(c.text).ToString(), c.amount) << c.text;
  }
}


// XlsxWriter escapes the carriage return and the underscore of an escape: its file
// reads back as typed (LibreOffice's: PeerFixtures.LibreOfficeFileReadsTheSame). openpyxl
// writes texts as they stand, so a text that looks like an escape is one in its file, as
// a spreadsheet program would read it too.
TEST(XLSXPeers, TypedTextsReadBackAsTyped) {
  if (!HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  TempDir dir;
  auto texts = [](const Rows& rows) {
    return rows.empty() ? std::vector<std::string>{} : static_cast<const std::vector<std::string>&>(rows[0]);
  };
  // Trimming takes the surrounding white space only: none of these has any.
  for (std::string writer : {"openpyxl", "xlsxwriter"}) {
    SCOPED_TRACE(writer);
    auto r = RunPython(kTypedFixture, {writer, JsonArray(kTypedTexts), dir.File(writer + ".xlsx")});
    if (writer == "xlsxwriter" && r.out.find("No module named") != std::string::npos) {
      continue;  // python3-xlsxwriter is not installed
    }
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> want = kTypedTexts;
    if (writer == "openpyxl") {
      want[4] = "";  // a carriage return, trimmed
      want[5] = "x_y";
    }
    EXPECT_EQ(texts(ParseXLSXFirstSheet(dir.Read(writer + ".xlsx"))), want);
  }
}

// The escapes of the format's string type are decoded in shared and inline strings, in
// their plain and rich-text forms; a cell's value is a number or a formula's result and
// keeps them.
TEST(XLSXReader, StringEscapesAreDecoded) {
  struct Case {
    std::string stored;  // as the part holds it (XML)
    std::string text;
  };
  const Case cases[] = {
      {"第二行_x000D_&#10;第三行", "第二行\r\n第三行"},
      {"a_x0009_b_x000a_c", "a\tb\nc"},  // hexadecimal digits in either case
      {"bell_x0007_", "bell\x07"},
      {"_x005F_", "_"},
      {"_x005F_x000D_", "_x000D_"},
      {"__x0041__", "_A_"},
      {"_x4E2D__x6587_", "中文"},
      {"_xD83D__xDE00_", "\U0001F600"},  // a surrogate pair is one character
      // Not escapes, or escapes of what text cannot hold: kept as they stand.
      {"_X000D_ _x00D_ _x000G_ _x000D x000D_ _x_", "_X000D_ _x00D_ _x000G_ _x000D x000D_ _x_"},
      {"_x0000_", "_x0000_"},
      {"_xD83D_x _xDE00_", "_xD83D_x _xDE00_"},
      {"snake_case_", "snake_case_"},
      {"_x", "_x"},
      // An escape cut by references and line ends is still one.
      {"_x00&#x33;0_|_&#x78;0031_|_x&#10;0031_", "0|1|_x\n0031_"},
  };
  struct Form {
    const char* name;
    std::function<std::string(const std::string&)> si;    // a shared string item
    std::function<std::string(const std::string&)> cell;  // an inline cell
  };
  const Form forms[] = {
      {"plain", [](const std::string& x) { return "<si><t>" + x + "</t></si>"; },
       [](const std::string& x) { return "<c r=\"B1\" t=\"inlineStr\"><is><t>" + x + "</t></is></c>"; }},
      {"runs", [](const std::string& x) { return "<si><r><t>" + x + "</t></r><r><t>|</t></r></si>"; },
       [](const std::string& x) {
         return "<c r=\"B1\" t=\"inlineStr\"><is><r><t>" + x + "</t></r><r><t>|</t></r></is></c>";
       }},
  };
  for (const Form& f : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + " " + c.stored);
      const std::string want = std::string(xlsxtext::TrimSpace(c.text)) + (std::string_view(f.name) == "runs" ? "|" : "");
      Rows rows = ParseXLSXFirstSheet(
          OneSheet("<row><c r=\"A1\" t=\"s\"><v>0</v></c>" + f.cell(c.stored) + "</row>",
                   "<sst>" + f.si(c.stored) + "</sst>"));
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], XLSXRow({want, want}));
    }
  }
  // A value keeps what it holds.
  EXPECT_EQ(ParseXLSXFirstSheet(OneSheet("<row><c t=\"str\"><v>a_x000D_b</v></c><c r=\"B1\"><v>_x0031_</v></c></row>")),
            (Rows{{"a_x000D_b", "_x0031_"}}));

  // The length rule counts the decoded text: 32,767 characters, five of them line breaks
  // written as escapes, are held; one more is too long.
  for (size_t chars : {kMaxCellChars, kMaxCellChars + 1}) {
    std::string stored(chars - 5, 'x');
    for (int i = 0; i < 5; ++i) stored.insert(100 * (i + 1), "_x000D_");
    std::string want(chars - 5, 'x');
    for (int i = 0; i < 5; ++i) want.insert(100 * (i + 1) - 6 * i, "\r");
    for (bool shared : {true, false}) {
      SCOPED_TRACE(std::to_string(chars) + (shared ? " shared" : " inline"));
      Rows rows = ParseXLSXFirstSheet(
          shared ? OneSheet("<row><c t=\"s\"><v>0</v></c></row>", "<sst><si><t>" + stored + "</t></si></sst>")
                 : OneSheet("<row><c t=\"inlineStr\"><is><t>" + stored + "</t></is></c></row>"));
      ASSERT_EQ(rows.size(), 1u);
      if (chars == kMaxCellChars) {
        EXPECT_EQ(rows[0][0].size(), want.size());
        EXPECT_EQ(rows[0][0], want);
        EXPECT_TRUE(rows[0].too_long.empty());
      } else {
        EXPECT_THAT(rows[0].too_long, ElementsAre(0));
      }
    }
  }
}

// A row number past the format's last row, in a row or in a cell's reference, makes the
// file malformed; it is never cut to fit.
TEST(XLSXRowNumbers, BeyondTheLastRowIsMalformed) {
  struct Case {
    std::string sheet_data;
    std::string error;
  };
  const Case cases[] = {
      {"<row r=\"1048576\"><c r=\"A1048576\"><v>1</v></c></row>", "(no error)"},
      {"<row r=\"99999999999\"><c><v>1</v></c></row>", "行号[99999999999]超出最大行 1048576"},
      {"<row r=\"1048577\"/>", "行号[1048577]超出最大行 1048576"},
      {"<row r=\"" + std::string(300, '9') + "\"/>", "行号[9999999999999999...]超出最大行 1048576"},
      {"<row r=\"1048576\"/><row/>", "行号[1048577]超出最大行 1048576"},  // the one after the last
      {"<row r=\"1\"><c r=\"A99999999999\"><v>1</v></c></row>", "单元格引用[A99999999999]超出最大行 1048576"},
      {"<row r=\"1\"><c r=\"b1048577\"><v>1</v></c></row>", "单元格引用[b1048577]超出最大行 1048576"},
      {"<row r=\"1\"><c r=\"A000001\"><v>1</v></c></row>", "(no error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(OneSheet(c.sheet_data)), c.error) << c.sheet_data;
  Rows rows = ParseXLSXFirstSheet(OneSheet("<row r=\"1048576\"><c><v>1</v></c></row>"));
  EXPECT_EQ(RowNumber(rows, 0), 1048576);
}

// A one-sheet package (an empty sheet) whose part `name` holds `data` instead.
std::string WithPart(const std::string& name, const std::string& data) {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml", Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>")},
      {"xl/_rels/workbook.xml.rels",
       Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>")},
      {"xl/worksheets/sheet1.xml", Sheet("")}};
  bool found = false;
  for (auto& [n, d] : parts) {
    if (n == name) d = data, found = true;
  }
  if (!found) parts.push_back({name, data});
  return Package(parts);
}

// One token of markup beyond 1 MiB refuses the file at once, in whichever part; many
// small ones, many attributes and many empty strings cost no more than they should.
TEST(XLSXReader, OverLongMarkupAndManyTokens) {
  const std::string big(2 << 20, 'x');
  const std::string wb = Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>");
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"sheet attribute", OneSheet("<row spans=\"" + big + "\"><c><v>1</v></c></row>"),
       "解析工作表失败: 标记长度超过 1 MiB"},
      {"sheet comment", OneSheet("<!--" + big + "--><row/>"), "解析工作表失败: 标记长度超过 1 MiB"},
      {"sheet instruction", OneSheet("<?pi " + big + "?><row/>"),
       "解析工作表失败: 标记长度超过 1 MiB"},
      {"sheet tag name", OneSheet("<x" + big + "/>"), "解析工作表失败: 标记长度超过 1 MiB"},
      {"relationship target",
       WithPart("xl/_rels/workbook.xml.rels",
                Rels("<Relationship Id=\"rId1\" Target=\"" + big + "\"/>")),
       "解析 workbook 关系文件失败: 标记长度超过 1 MiB"},
      {"workbook",
       WithPart("xl/workbook.xml", Workbook("<sheet name=\"" + big + "\" r:id=\"rId1\"/>")),
       "解析 workbook.xml 失败: 标记长度超过 1 MiB"},
      {"shared strings",
       WithPart("xl/sharedStrings.xml", "<sst><si><t a=\"" + big + "\">x</t></si></sst>"),
       "解析 sharedStrings.xml 失败: 标记长度超过 1 MiB"},
      // A million attributes on one element are one tag of megabytes.
      {"many attributes",
       OneSheet("<row>" +
                [] {
                  std::string c = "<c";
                  for (int i = 0; i < 1000000; ++i) c += " a" + std::to_string(i) + "=\"\"";
                  return c + "/>";
                }() +
                "</row>"),
       "解析工作表失败: 标记长度超过 1 MiB"},
      // Text is no markup, and a cell of 1 MiB is only too long.
      {"long text", OneSheet("<row><c t=\"inlineStr\"><is><t>" + big + "</t></is></c></row>"),
       "(no error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.file), c.error) << c.name;
  EXPECT_LT(zip::testing::PeakRssMib(), 700);

  // Names that the file gives are repeated in messages up to 200 characters.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string target = "worksheets/" + repeat("明", 300) + ".xml";
  EXPECT_EQ(ReadError(WithPart("xl/_rels/workbook.xml.rels",
                               Rels("<Relationship Id=\"rId1\" Target=\"" + target + "\"/>"))),
            "工作表文件[xl/worksheets/" + repeat("明", 200 - 14) + "...]不存在");
  const std::string entry = "xl/" + std::string(300, 'e') + ".xml";
  XLSXReadLimits small;
  small.max_entry_size = 2000;
  EXPECT_EQ(ReadError(Package({{"xl/workbook.xml", wb},
                               {"xl/_rels/workbook.xml.rels",
                                Rels("<Relationship Id=\"rId1\" Target=\"/" + entry + "\"/>")},
                               {entry, Sheet(std::string(3000, ' '))}}),
                      small),
            "xlsx 文件解压后过大: 条目[xl/" + std::string(197, 'e') + "...]超过 2000 字节");

  // Empty shared strings cost four bytes each, up to a bound no real table reaches.
  auto empties = [](size_t n) {
    std::string s = "<sst>";
    for (size_t i = 0; i < n; ++i) s += "<si/>";
    return s + "</sst>";
  };
  XLSXReadLimits l;
  EXPECT_EQ(l.max_shared_strings, uint64_t{4} << 20);
  l.max_shared_strings = 1000;
  EXPECT_EQ(ReadError(OneSheet("<row><c t=\"s\"><v>999</v></c></row>", empties(1000)), l), "(no error)");
  EXPECT_EQ(ReadError(OneSheet("<row/>", empties(1001)), l), "sharedStrings.xml 条目数超过上限 1000 个");
}

// Entities declared in a part's DOCTYPE expand as they always did, until they expand to
// far more than the part holds ("billion laughs"): then the file is malformed, in
// whichever part, in the words of the other markup refusals.
TEST(XLSXReader, EntitiesThatExpandWithoutBoundAreMalformed) {
  // Each level of entities ten times the one before: &l<levels>; is 30 * 10^levels bytes.
  auto doctype = [](int levels) {
    std::string d = "<!DOCTYPE x [<!ENTITY l0 \"lollollollollollollollollollol\">";
    for (int i = 1; i <= levels; ++i) {
      d += "<!ENTITY l" + std::to_string(i) + " \"";
      for (int j = 0; j < 10; ++j) d += "&l" + std::to_string(i - 1) + ";";
      d += "\">";
    }
    return d + "]>";
  };
  const std::string laughs = doctype(9) + "<x>&l9;</x>";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"sheet", WithPart("xl/worksheets/sheet1.xml", laughs), "解析工作表失败: 实体展开超过上限"},
      {"workbook", WithPart("xl/workbook.xml", laughs), "解析 workbook.xml 失败: 实体展开超过上限"},
      {"relationships", WithPart("xl/_rels/workbook.xml.rels", laughs),
       "解析 workbook 关系文件失败: 实体展开超过上限"},
      {"shared strings", WithPart("xl/sharedStrings.xml", laughs),
       "解析 sharedStrings.xml 失败: 实体展开超过上限"},
      // Three megabytes of text from a few hundred bytes stay within expat's bound.
      {"moderate expansion", WithPart("xl/worksheets/sheet1.xml", doctype(5) + Sheet("&l5;")),
       "(no error)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.file), c.error) << c.name;

  // A declared entity reads as its text, in a shared and an inline string.
  const std::string named = "<!DOCTYPE x [<!ENTITY co \"衡川\">]>";
  EXPECT_EQ(ParseXLSXFirstSheet(Package({
                {"xl/workbook.xml", Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>")},
                {"xl/_rels/workbook.xml.rels",
                 Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>")},
                {"xl/worksheets/sheet1.xml",
                 named + Sheet("<row><c r=\"A1\" t=\"s\"><v>0</v></c>"
                               "<c r=\"B1\" t=\"inlineStr\"><is><t>&co;数台</t></is></c></row>")},
                {"xl/sharedStrings.xml", named + "<sst><si><t>&co;</t></si></sst>"},
            })),
            (Rows{{"衡川", "衡川数台"}}));
}

// A workbook saved with a password to open it is refused in words a user can act on,
// whether the office program wrote an encrypted package (no zip at all) or a zip tool
// encrypted the entries; an unencrypted compound file (an old .xls) is no zip archive.
TEST(XLSXReader, EncryptedWorkbooksAreRefusedInChinese) {
  const std::string encrypted = "读取 xlsx 文件失败: 文件已加密（设有打开密码），请取消密码后重新保存";
  auto with_encrypted = [](const std::string& name) {
    std::vector<zip::testing::RawEntry> entries;
    for (const auto& [n, d] : std::vector<std::pair<std::string, std::string>>{
             {"xl/workbook.xml", Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>")},
             {"xl/_rels/workbook.xml.rels", Rels("<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>")},
             {"xl/worksheets/sheet1.xml", Sheet("<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>")}}) {
      entries.push_back(zip::testing::Stored(n, d));
      entries.back().encrypted = n == name;
    }
    return zip::testing::Build(entries);
  };
  // The same compound file with its package stream named as an old workbook's.
  std::string old_xls = zip::testing::EncryptedOfficeFile();
  const std::string package = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0"s;
  old_xls.replace(old_xls.find(package), package.size(), "W\0o\0r\0k\0b\0o\0o\0k\0"s + std::string(16, '\0'));
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"encrypted package", zip::testing::EncryptedOfficeFile(), encrypted},
      {"encrypted sheet entry", with_encrypted("xl/worksheets/sheet1.xml"), encrypted},
      {"encrypted workbook entry", with_encrypted("xl/workbook.xml"), encrypted},
      {"nothing encrypted", with_encrypted(""), "(no error)"},
      {"unencrypted compound file", old_xls,
       "读取 xlsx 文件失败: 文件不是有效的 xlsx 格式或已损坏，请另存为 .xlsx 后重新导入"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.file), c.error) << c.name;
}

}  // namespace
}  // namespace tamrel::ucbase
