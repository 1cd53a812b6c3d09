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
      {"a,b\nc,d\"e\n", "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"a, \"b\"\n", "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"\"ab\"c,d\n", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"x\n\"never\nclosed", "parse error on line 3, column 7: extraneous or missing \" in quoted-field"},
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

TEST(WriterTest, WhatIsWrittenReadsBack) {
  const std::vector<Record> records = {{"项目编码", "描述"}, {"PRJ-1", "含,逗号\n和换行 \"引号\""},
                                       {" 前导空格", "\t制表"}};
  Writer w;
  for (const Record& r : records) w.Write(r);
  EXPECT_EQ(ReadAll(w.bytes()), records);
}

}  // namespace
}  // namespace tamrel::csv
