/*
 * Tests table injection from the outside, by building .docx archives, running Apply and comparing
 * the main part, the archive listing or the error text. Small string helpers write the markup, so
 * an expected document is spelled out next to its input. Some archives come from the zip command,
 * some from the project's writer and some from raw test entries that can carry faults. The body
 * helpers are also tested directly, and python-docx reads one result as an independent check. The
 * tests rely on command-line tools such as zip, unzip, zipinfo and awk.
 */
#include "platform/docx/inject.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/docx/body.hpp"
#include "platform/testing/shell.hpp"
#include "platform/zip/zip.hpp"
#include "platform/zip/zip_testing.hpp"

namespace tamrel::docx {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;
using testing::ShellQuote;

// Ends inside the opened body, so a test appends its blocks and then closes both elements itself.
constexpr const char* kNs =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";

// The text goes in unescaped, which lets a case pass an entity reference such as "&amp;" through
// to the markup.
std::string P(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// The cell holds a paragraph of its own. It is nested inside the table, so it must not show up as
// a top-level block or a heading.
std::string OldTable(const std::string& text) {
  return "<w:tbl><w:tblGrid><w:gridCol w:w=\"100\"/></w:tblGrid><w:tr><w:tc>" + P(text) +
         "</w:tc></w:tr></w:tbl>";
}
const std::string kSectPr = "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";

Table OneCell(const std::string& text) { return Table{{}, {Row{{Cell{text}}}}}; }

// Owns a scratch directory for one test. The destructor removes it with everything in it, also
// when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // A writable array is needed, because mkdtemp puts the chosen name in place of the X
    // characters.
    char tmpl[] = "/tmp/tamrel-docx-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& data) const {
    fs::create_directories((path_ / name).parent_path());
    // The temporary stream is closed at the end of the statement, so a command started afterwards
    // sees the whole file.
    std::ofstream(path_ / name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
};

// A .docx of only its main part, for cases about the document text.
std::string MiniDocx(const std::string& document_xml,
                     const std::string& name = "word/document.xml") {
  zip::Writer w;
  w.Add({"[Content_Types].xml", "<Types/>", zip::Method::kDeflate, std::nullopt});
  w.Add({name, document_xml, zip::Method::kDeflate, std::nullopt});
  return w.Finish();
}

std::string DocumentOf(const std::string& docx) {
  zip::Archive a = zip::Archive::Open(docx);
  // The part must be in the archive, as the result of Find is used unchecked. The read is limited
  // to 1 << 26 bytes, which is 64 MiB.
  return a.Read(*a.Find("word/document.xml"), 1 << 26);
}

// Every column zipinfo shows that a rewrite must keep: mode, system, size, method, date,
// time, name (the writer's version and text flag may differ).
std::string EntryListing(const std::string& path) {
  // The pattern keeps lines whose first column looks like a mode string and so drops the heading
  // and the totals. Columns 2 and 5 are left out: the writer's version and the text flag.
  auto r = RunCommand("zipinfo -s " + ShellQuote(path) +
                      " | awk '$1 ~ /^[-dl][-r]/ {print $1, $3, $4, $6, $7, $8, $9}'");
  return r.out;
}

TEST(Apply, ReplacesRemovesAndInsertsKeepingTheRest) {
  TempDir dir;
  // The heading is split over two runs with a no-break space between them and has a tail the plan
  // does not mention. It matches if runs are joined, white space is dropped and the comparison is
  // by prefix.
  const std::string heading1 =
      "<w:p><w:r><w:t>一、</w:t></w:r><w:r><w:t "
      "xml:space=\"preserve\">\xC2\xA0项目信息表（单位：万元）</w:t></w:r></w:p>";
  // Stands before the real heading with the same text. If it counted as a heading, table B would
  // land here and "old2" would stay.
  const std::string toc =
      "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>七、经费预算</w:t></w:r></w:hyperlink></w:p>";
  // "old2" and "old3" both lie under "七、经费预算", since "1. 说明" ends no region. One must be replaced
  // and the other removed.
  const std::string before = std::string(kNs) + heading1 + OldTable("old1") + P("（一）子标题") +
                             toc + P("七、经费预算") + OldTable("old2") + P("1. 说明") +
                             OldTable("old3") + P("八、项目经理及主要参加人员") + P("九、其他") +
                             kSectPr;
  const std::string after = "</w:body></w:document>";
  dir.Write("src/word/document.xml", before + after);
  dir.Write("src/[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
  dir.Write("src/_rels/.rels", "<Relationships/>");
  dir.Write("src/word/media/image1.png", std::string(3000, '\x7f') + "png");
  // An unusual entry order, a stored entry, distinct times and modes.
  auto prep = RunCommand(
      "cd " + ShellQuote((dir.path() / "src").string()) +
      " && chmod 600 _rels/.rels && chmod 755 word/media/image1.png"
      " && touch -t 202001021304.06 word/document.xml && touch -t 201912312359.58 _rels/.rels"
      " && zip -q -X -n .png ../in.docx word/media/image1.png _rels/.rels word/document.xml "
      "'[Content_Types].xml'");
  // The rest of the test reads in.docx, so there is no point in going on without it.
  ASSERT_EQ(prep.status, 0);
  const std::string in = dir.Read("in.docx");

  // Covers each outcome of a section: A and B replace tables, C goes in before the next numbered
  // heading and D before sectPr. The unknown heading and the table without rows must leave no
  // trace.
  Plan plan{{
      {"一、项目信息表", OneCell("A")},
      {"五、不存在的标题", OneCell("missing")},
      {"七、经费预算", OneCell("B")},
      {"八、项目经理及主要参加人员", OneCell("C")},
      {"九、其他", Table{{1}, {}}},  // no rows: must not become a table without rows
      {"九、其他", OneCell("D")},
  }};
  const std::string out = Apply(in, plan);
  dir.Write("out.docx", out);

  // Written out in full, so that a changed byte anywhere in the main part fails the comparison,
  // not just a misplaced table.
  const std::string want = std::string(kNs) + heading1 + OneCell("A").XML() + P("（一）子标题") +
                           toc + P("七、经费预算") + OneCell("B").XML() + P("1. 说明") +
                           P("八、项目经理及主要参加人员") + OneCell("C").XML() + P("九、其他") +
                           OneCell("D").XML() + kSectPr + after;
  EXPECT_EQ(DocumentOf(out), want);

  // Has unzip check the entries against their checksums, independently of the project's own
  // reader.
  auto test = RunCommand("unzip -tq " + ShellQuote((dir.path() / "out.docx").string()));
  EXPECT_EQ(test.status, 0) << test.out;
  std::string listing = EntryListing((dir.path() / "in.docx").string());
  // These two checks are about the input: they prove that the unusual mode and the stored entry
  // are really there, so that the comparison below means something.
  EXPECT_NE(listing.find("-rw------- unx"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" stor "), std::string::npos) << listing;
  // Same order, names, modes, methods and times; the document part grew.
  auto strip_sizes = [](std::string s) {
    std::istringstream in(s);
    std::string line, out;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string mode, os, size, method, date, time, name;
      f >> mode >> os >> size >> method >> date >> time >> name;
      // The size of the main part is expected to change and is left out. The other entries must
      // keep theirs.
      if (name != "word/document.xml") out += size;
      out += " " + mode + " " + os + " " + method + " " + date + " " + time + " " + name + "\n";
    }
    return out;
  };
  EXPECT_EQ(strip_sizes(EntryListing((dir.path() / "out.docx").string())), strip_sizes(listing));
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/media/image1.png"}) {
    std::string pattern;  // unzip reads names as wildcard patterns
    // The brackets in "[Content_Types].xml" would otherwise be read as a set of characters and
    // match a different name.
    for (const char* c = name; *c != 0; ++c)
      pattern += (*c == '[' || *c == ']') ? std::string("\\") + *c : std::string(1, *c);
    auto r = RunCommand("unzip -p " + ShellQuote((dir.path() / "out.docx").string()) + " " +
                        ShellQuote(pattern));
    EXPECT_EQ(r.out, dir.Read(std::string("src/") + name)) << name;
  }
}

TEST(Apply, NothingToDoReturnsTheSameBytes) {
  const std::string in =
      MiniDocx(std::string(kNs) + P("一、项目信息表") + kSectPr + "</w:body></w:document>");
  // The first four plans count as empty: no section, no table, a table without rows, a blank
  // heading. The last one is not empty, so the document is opened and scanned before it turns out
  // that there is nothing to edit.
  const Plan plans[] = {
      {},
      {{{"一、项目信息表", std::nullopt}}},
      {{{"一、项目信息表", Table{{1, 2}, {}}}}},
      {{{"  ", OneCell("x")}}},
      {{{"二、没有这个标题", OneCell("x")}}},
  };
  for (const Plan& p : plans) EXPECT_EQ(Apply(in, p), in);
  // Plans that do nothing are judged before the bytes are even opened.
  EXPECT_EQ(Apply("not a zip", plans[2]), "not a zip");
}

TEST(Apply, HeadingMatchingAndRegions) {
  // In the case of two sections with one heading, T1 takes the place of "x". The second section
  // finds no free table and inserts T2 at the end of the region, just before "五、下一个". In the
  // content control case the blocks are the sdt and one paragraph, so the heading inside is not
  // seen.
  struct Case {
    const char* name;
    std::string body;
    Plan plan;
    std::string want;  // the new body; empty: unchanged
  } cases[] = {
      {"entity in heading, no table: inserted before the next numbered heading",
       P("三、A&amp;B 说明") + P("（二）x") + P("2. y") + P("十、下一个"),
       {{{"三、A&B", OneCell("T")}}},
       P("三、A&amp;B 说明") + P("（二）x") + P("2. y") + OneCell("T").XML() + P("十、下一个")},
      {"heading in a content control is not a block",
       "<w:sdt><w:sdtContent>" + P("一、项目信息表") + OldTable("x") + "</w:sdtContent></w:sdt>" +
           P("二、z"),
       {{{"一、项目信息表", OneCell("T")}}},
       ""},
      {"a taken table is invisible to a second section of the same heading",
       P("四、目标") + OldTable("x") + P("五、下一个"),
       {{{"四、目标", OneCell("T1")}, {"四、目标", OneCell("T2")}}},
       P("四、目标") + OneCell("T1").XML() + OneCell("T2").XML() + P("五、下一个")},
      {"no sectPr: inserted before the body's end tag",
       P("九、尾"),
       {{{"九、尾", OneCell("T")}}},
       P("九、尾") + OneCell("T").XML()},
      {"第/Arabic/parenthesised numbers end no region",
       P("一、头") + P("第二章") + P("3、三") + OldTable("x"),
       {{{"一、头", OneCell("T")}}},
       P("一、头") + P("第二章") + P("3、三") + OneCell("T").XML()},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string(kNs) + c.body + "</w:body></w:document>";
    const std::string in = MiniDocx(doc);
    const std::string out = Apply(in, c.plan);
    if (c.want.empty()) {
      // Compares whole archives, which is stricter than comparing the document: nothing may have
      // been written again.
      EXPECT_EQ(out, in) << c.name;
    } else {
      EXPECT_EQ(DocumentOf(out), std::string(kNs) + c.want + "</w:body></w:document>") << c.name;
    }
  }
}

TEST(Apply, Errors) {
  const Plan plan{{{"一、项目信息表", OneCell("T")}}};
  // Messages are compared by prefix, as the first one goes on with the zip reader's own words. The
  // inputs fail in the order of Apply's steps: opening the archive, finding the part, parsing it,
  // finding the body.
  struct Case {
    std::string in, prefix;
  } cases[] = {
      {"PK\x03\x04 not really", "打开 docx 失败: "},
      {MiniDocx(std::string(kNs) + "</w:body></w:document>", "Word/document.xml"),
       "docx 缺少 word/document.xml"},
      {MiniDocx(std::string(kNs) + "<w:p></w:body></w:document>"),
       "解析 word/document.xml 失败: 内容不是有效的 XML，文件可能已损坏"},
      {MiniDocx("<w:document xmlns:w=\"urn:x\"><w:p/></w:document>"),
       "word/document.xml 缺少 w:body"},
  };
  for (const auto& c : cases) {
    try {
      Apply(c.in, plan);
      // Reached when Apply returns normally; without it, a missing error would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.prefix;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
}

// The faults of a document a user can meet are told in Chinese, in the words of the
// spreadsheet reader's refusals.
TEST(Apply, RefusalsInChinese) {
  const Plan plan{{{"一、项目信息表", OneCell("T")}}};
  // Has both the heading and a table, so the plan yields an edit. Otherwise Apply would return
  // before RewriteZip, where faults in other entries come to light.
  const std::string doc = std::string(kNs) + P("一、项目信息表") + OldTable("old") + "</w:body></w:document>";
  auto archive = [&](std::string_view encrypted, const std::string& document,
                     std::optional<zip::testing::RawEntry> extra = std::nullopt) {
    std::vector<zip::testing::RawEntry> entries = {zip::testing::Stored("[Content_Types].xml", "<Types/>"),
                                                   zip::testing::Stored("word/document.xml", document),
                                                   zip::testing::Stored("word/styles.xml", "<w:styles/>")};
    if (extra) entries.push_back(*extra);
    // Sets the flag on the entry whose name equals the argument and clears it on the others.
    for (auto& e : entries) e.encrypted = e.name == encrypted;
    return zip::testing::Build(entries);
  };
  std::string laughs = "<!DOCTYPE x [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each entity refers ten times to the one before, so l9 would expand to 10^9 copies of l0 from a
  // few hundred bytes of text.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>" + std::string(kNs) + P("&l9;") + "</w:body></w:document>";
  std::string deep = std::string(kNs);
  // With the document and body elements this makes 4102 levels, past the limit of 4096. The
  // elements are left unclosed, since the depth must be refused before the parser reaches the end.
  for (int i = 0; i < 4100; ++i) deep += "<w:sdt>";
  zip::testing::RawEntry bzip2 = zip::testing::Stored("word/media/x.bin", "BZh9");
  // The data need not be a real stream: RewriteZip looks at the method number before it reads the
  // entry.
  bzip2.method = 12;

  const std::string encrypted = "打开 docx 失败: 文件已加密（设有打开密码），请取消密码后重新保存";
  // The two cases with one encrypted entry fail at different points, the main part in ReadEntry
  // and the styles part during the rewrite, yet must give the same text. The last case shows that
  // the fixture itself is sound, so the refusals come from the planted faults.
  struct Case {
    const char* name;
    std::string in, error;
  } cases[] = {
      {"encrypted package", zip::testing::EncryptedOfficeFile(), encrypted},
      {"encrypted main part", archive("word/document.xml", doc), encrypted},
      {"encrypted other part", archive("word/styles.xml", doc), encrypted},
      {"entities", archive("", laughs), "解析 word/document.xml 失败: 实体展开超过上限"},
      {"nesting", archive("", deep), "解析 word/document.xml 失败: 元素嵌套超过 4096 层"},
      {"compression method", archive("", doc, bzip2), "docx 条目[word/media/x.bin]的压缩方式 12 不受支持"},
      // 257 MiB of zeros in a quarter of a megabyte: unpacked (and dropped) up to the bound.
      {"main part too large", zip::testing::Build({zip::testing::ZeroBomb("word/document.xml", 257)}),
       "docx 文件解压后过大: 条目[word/document.xml]超过 256 MiB"},
      {"well formed", archive("", doc), "(no error)"},
  };
  for (const auto& c : cases) {
    // Serves as the result when nothing is thrown, so that success and failure go through one
    // comparison.
    std::string got = "(no error)";
    try {
      Apply(c.in, plan);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
}

TEST(Body, TextAndEntities) {
  // References that cannot be decoded must come back unchanged, including the empty "&;" and the
  // bad digits in "&#xZZ;". A surrogate and a value above U+10FFFF do parse as numbers, and each
  // becomes U+FFFD, the bytes EF BF BD.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&#x41;&#X42;&#67;&#x4E2D;", "ABC中"},
      {"&unknown;&;&#xZZ;&#99999999999;", "&unknown;&;&#xZZ;&#99999999999;"},
      {"&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a & b; c", "a & b; c"},
      {"&far away from any semicolon;", "&far away from any semicolon;"},
  };
  for (const auto& c : cases) EXPECT_EQ(body::DecodeEntities(c.in), c.want) << c.in;

  // Tabs, tables and cells begin with "<w:t" too and hold no text of their own.
  EXPECT_EQ(
      body::Text(
          "<w:p><w:r><w:tab/><w:t>a</w:t><w:t\txml:space=\"preserve\"> b\n</w:t><w:t/>"
          "<w:t xml:space=\"preserve\"/></w:r><w:tbl><w:tc></w:tc></w:tbl><w:t>&amp;c</w:t></w:p>"),
      "a b\n&c");
  // Mixes a no-break space, an ideographic space, a tab, a plain space and a newline, in the
  // middle and at the end.
  EXPECT_EQ(body::NormalizeHeading("一、\xC2\xA0项目\xE3\x80\x80信息\t表 \n"), "一、项目信息表");
  for (const char* yes : {"一、", "十一、x", "一百、"}) EXPECT_TRUE(body::IsNumbered(yes)) << yes;
  // Each fails for its own reason: an opening bracket, an Arabic digit, a character before the
  // numeral, a missing mark and a missing numeral.
  for (const char* no : {"（一）", "1、", "第一、", "一", "、"})
    EXPECT_FALSE(body::IsNumbered(no)) << no;
}

// python-docx, a reader no one here wrote, sees the tables where they belong.
TEST(Apply, ReadableByPythonDocx) {
  TempDir dir;
  zip::Writer w;
  // MiniDocx is not enough here: python-docx finds the main part through the relationships and its
  // kind through the content types, so both are written out properly.
  w.Add({"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/"
         "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>",
         zip::Method::kDeflate, std::nullopt});
  w.Add({"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "officeDocument\" Target=\"word/document.xml\"/></Relationships>",
         zip::Method::kDeflate, std::nullopt});
  // Two tables stand under the heading and one section targets it, so the result must contain a
  // single table.
  w.Add({"word/document.xml",
         std::string(kNs) + P("七、经费预算") + OldTable("old") + OldTable("old2") + P("八、人员") +
             kSectPr + "</w:body></w:document>",
         zip::Method::kDeflate, std::nullopt});
  // Four columns, with a heading cell that spans three of them and a second row that supplies just
  // two cells.
  Table t{{8, 16, 16, 60},
          {Row{{Cell{"序号", 0, 0, true, true, true}, Cell{"名称", 3}}, true},
           Row{{Cell{"1"}, Cell{"a\nb"}}}}};
  dir.Write("out.docx", Apply(w.Finish(), Plan{{{"七、经费预算", t}}}));
  const char* script =
      "import docx,sys\n"
      "d=docx.Document(sys.argv[1])\n"
      "print(len(d.tables))\n"
      "t=d.tables[0]\n"
      "print([c.width.twips if c.width else None for c in t.columns])\n"
      "for r in t.rows: print('|'.join(c.text for c in r.cells))\n";
  // The document's path reaches the script as sys.argv[1].
  auto r = RunCommand(std::string(testing::kPython) + " -c " + ShellQuote(script) + " " +
                      ShellQuote((dir.path() / "out.docx").string()));
  ASSERT_EQ(r.status, 0) << r.out;
  // The widths keep the proportions 8, 16, 16 and 60 at about 83 twips a unit: 8 * 83 = 664 and 16
  // * 83 = 1328. python-docx repeats the text of a spanning cell for each column it covers, hence
  // "名称" three times. The short row reads as padded with two empty cells, and the line break
  // inside "a\nb" survives.
  EXPECT_EQ(r.out, "1\n[664, 1328, 1328, 4983]\n序号|名称|名称|名称\n1|a\nb||\n");
}

}  // namespace
}  // namespace tamrel::docx
