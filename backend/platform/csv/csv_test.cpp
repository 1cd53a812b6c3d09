#include "platform/csv/csv.hpp"

#include <gtest/gtest.h>

namespace tamrel::csv {
namespace {

TEST(ReadAllTest, RecordsAsSpreadsheetsWriteThem) {
  struct Case {
    std::string in;
    std::vector<Record> want;
  };
  const Case cases[] = {
      // the byte-order mark is no part of the first field
      {"\xEF\xBB\xBF项目名称,预算\n甲,1\n", {{"项目名称", "预算"}, {"甲", "1"}}},
      // quotes hold commas, doubled quotes and line breaks (CRLF inside reads as LF)
      {"a,\"b,c\",\"say \"\"hi\"\"\"\r\n\"x\r\ny\",z", {{"a", "b,c", "say \"hi\""}, {"x\ny", "z"}}},
      // ragged records, empty fields, blank lines skipped, no final line break
      {"a,b,c\n\n1\n,,\r\n\r\n2,3", {{"a", "b", "c"}, {"1"}, {"", "", ""}, {"2", "3"}}},
      // a lone CR inside an unquoted field stays
      {"a\rb,c\n", {{"a\rb", "c"}}},
      {"", {}},
      {"\xEF\xBB\xBF", {}},
      {"\"\"\n", {{""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.in), c.want) << c.in;
}

TEST(ReadAllTest, StrayQuotesFailWithTheirPlace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a,b\nc,d\"e\n", "第2行第4列：未用引号括起的字段中出现了引号"},
      {"a, \"b\"\n", "第1行第4列：未用引号括起的字段中出现了引号"},
      {"\"ab\"c,d\n", "第1行第5列：引号括起的字段在结尾的引号后还有其他字符"},
      // an unclosed quote is told where it opens, however far the file runs on
      {"x\n\"never\nclosed", "第2行第1列：引号括起的字段缺少结尾的引号"},
      {"a,b\n1,\"open\n3,c\n4,d\n", "第2行第3列：引号括起的字段缺少结尾的引号"},
      {"名称,说明\n甲,\"开\r\n乙,x\r\n", "第2行第3列：引号括起的字段缺少结尾的引号"},
  };
  for (const Case& c : cases) {
    try {
      ReadAll(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrParse));
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// A file that is not UTF-8 (a spreadsheet's plain "CSV" on a Chinese system is GBK) is
// refused as such, naming the first record that holds such bytes, even where they also
// break the quoting later on.
TEST(ReadAllTest, TextThatIsNotUtf8NamesItsRecord) {
  struct Case {
    std::string name, in;
    int64_t record;
  };
  const Case cases[] = {
      // 项目名称 in GBK, as a whole file: the header itself
      {"gbk header", "\xCF\xEE\xC4\xBF\xC3\xFB\xB3\xC6\r\n\xBC\xD7\r\n", 1},
      {"gbk after the mark", "\xEF\xBB\xBF\xCF\xEE\xC4\xBF\n", 1},
      {"utf-16 mark", "\xFF\xFE" "a", 1},
      // a UTF-8 header, GBK in the second record, blank lines not counted
      {"gbk row", "项目名称,预算\n\n\xBC\xD7,1\n乙,2\n", 2},
      {"gbk in the last field, no final break", "项目名称\n甲\n\xBC\xD7", 3},
      {"inside a quoted field over lines", "a\n\"x\ny\xFF\"\nb\n", 2},
      {"before a stray quote", "a\nb\xFF\"c\n", 2},
      {"in a quoted field never closed", "a\n\"\xE9\xA1", 2},
      {"surrogate", "a\n\xED\xA0\x80\n", 2},
      {"overlong slash", "a\n\xC0\xAF\n", 2},
  };
  for (const Case& c : cases) {
    try {
      ReadAll(c.in);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const NotUTF8Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrNotUTF8)) << c.name;
      EXPECT_EQ(e.record(), c.record) << c.name;
    }
  }
  // A stray quote before the first bad byte is reported as the quote it is.
  try {
    ReadAll("a\"b\n\xFF\n");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrParse)) << e.what();
  }
  EXPECT_EQ(ReadAll("\xEF\xBB\xBF名称\n\xF0\x9F\x98\x80\n"), (std::vector<Record>{{"名称"}, {"😀"}}));
}

TEST(WriterTest, BomLineFeedsAndQuoting) {
  Writer w;
  w.Write({"plain", "a,b", "say \"hi\"", "line\nbreak", "cr\rx", " lead", "\u3000宽", "trail ", ""});
  w.Write({});
  EXPECT_EQ(w.Take(),
            "\xEF\xBB\xBFplain,\"a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",\"cr\rx\",\" lead\","
            "\"\u3000宽\",trail ,\n\n");
  Writer bare(false);
  bare.Write({"x"});
  EXPECT_EQ(bare.bytes(), "x\n");
}

TEST(WriterTest, BytesThatAreNotUtf8AreReplaced) {
  Writer w(false);
  w.Write({"\xCF\xEE", "a\xFF,b", "项目"});
  EXPECT_EQ(w.bytes(), "\xEF\xBF\xBD\xEF\xBF\xBD,\"a\xEF\xBF\xBD,b\",项目\n");
}

TEST(WriterTest, WhatIsWrittenReadsBack) {
  const std::vector<Record> records = {{"项目编码", "描述"}, {"PRJ-1", "含,逗号\n和换行 \"引号\""},
                                       {" 前导空格", "\t制表"}};
  Writer w;
  for (const Record& r : records) w.Write(r);
  EXPECT_EQ(ReadAll(w.bytes()), records);
}

}  // namespace
}  // namespace tamrel::csv
