/*
 * Checks the event reader and the limited parser against each other and against fixed results. A
 * recording handler turns events into strings to compare, and a helper turns a parse into its
 * error message. The limit tests choose texts on either side of the size at which Parse starts its
 * counting pass, so both ways through it are used.
 */
#include "platform/json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/events.hpp"

namespace tamrel::json {
namespace {

// Keeps one string per event with its kind in front, so a wrong type shows as well as a wrong
// value: the number 1 gives "int 1", the string "1" gives "str 1".
struct Recorder : Events {
  std::vector<std::string> seen;
  void ArrayBegin() override { seen.push_back("["); }
  void ArrayEnd() override { seen.push_back("]"); }
  void ObjectBegin() override { seen.push_back("{"); }
  void ObjectEnd() override { seen.push_back("}"); }
  void Key(std::string_view k) override { seen.push_back("key " + std::string(k)); }
  void String(std::string_view s) override { seen.push_back("str " + std::string(s)); }
  void Int(int64_t v) override { seen.push_back("int " + std::to_string(v)); }
  void Uint(uint64_t v) override { seen.push_back("uint " + std::to_string(v)); }
  void Double(double v) override { seen.push_back("double " + std::to_string(v)); }
  void Bool(bool v) override { seen.push_back(v ? "true" : "false"); }
  void Null() override { seen.push_back("null"); }
};

std::string ErrorOf(std::string_view text, const ParseLimits& limits = {}) {
  try {
    Parse(text, limits);
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonEvents, DocumentOrderWithWholeStrings) {
  Recorder r;
  // The spaces around the document must be accepted, the escapes must arrive decoded and joined,
  // and 18446744073709551615 (2^64 - 1) must come as Uint because int64_t cannot hold it.
  ReadEvents(R"( {"a\u00e9":[1,-2,18446744073709551615,0.5,"x\ny\u4e2d",true,null,{}],"b":false} )", r);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"{", "key aé", "[", "int 1", "int -2", "uint 18446744073709551615",
                                              "double 0.500000", "str x\ny中", "true", "null", "{", "}", "]",
                                              "key b", "false", "}"}));
}

TEST(JsonEvents, SyntaxErrorsAreThoseOfParse) {
  for (std::string_view bad : {"", "{} x", "[1,]", "{\"a\" 1}", "[\"\xff\"]"}) {
    Recorder r;
    // Stays empty if Parse accepts the text, and the comparison below then fails too.
    std::string parse_error;
    try {
      Parse(bad);
    } catch (const Error& e) {
      parse_error = e.what();
    }
    try {
      ReadEvents(bad, r);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), parse_error) << bad;
    }
  }
  // One level more than the default depth of 32; the last check shows that a limit of 33 lets the
  // same text through.
  std::string deep(33, '[');
  deep += std::string(33, ']');
  Recorder r;
  EXPECT_THROW(ReadEvents(deep, r), Error);
  EXPECT_NO_THROW(ReadEvents(deep, r, 33));
}

TEST(JsonParse, ValueCountIsBounded) {
  // {"ids":[1,2,3]} is five values: the object, the array and three numbers.
  EXPECT_EQ(ErrorOf(R"({"ids":[1,2,3]})", {.max_values = 5}), "(no error)");
  // The text has 15 bytes, more than the limit, so it is counted first, and its fifth value, the
  // number 3, is refused.
  EXPECT_EQ(ErrorOf(R"({"ids":[1,2,3]})", {.max_values = 4}), "json: more than 4 values");
  EXPECT_EQ(Encode(Parse(R"({"ids":[1,2,3]})", {.max_values = 5})), R"({"ids":[1,2,3]})");
  try {
    // Four million open brackets would also break the count, but the depth limit of 32 ends the
    // reading long before 1000 values.
    Parse(std::string(4 << 20, '['), {.max_values = 1000});
    ADD_FAILURE();
  } catch (const Error& e) {
    // Too deep long before too many.
    EXPECT_FALSE(errors::Is(e, kErrTooManyValues));
  }
  // Millions of empty arrays: refused while counting, long before the end.
  std::string rows = "{\"rows\":[";
  for (int i = 0; i < 1000000; ++i) rows += "[],";
  rows += "[]]}";
  try {
    // The 65537th value ends the reading: the object, the outer array and 65535 empty rows, about
    // 197 kB into a text of 3 MB.
    Parse(rows, {.max_values = 65536});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrTooManyValues));
  }
  // Four bytes cannot hold more than ten values, so the counting pass is skipped and the message
  // comes from the second parse.
  EXPECT_EQ(ErrorOf("[1,2", {.max_values = 10}), "invalid JSON: incomplete JSON");
  // Three levels against a limit of 2 must read the same as 33 against the default of 32.
  EXPECT_EQ(ErrorOf("[[[1]]]", {.max_depth = 2}), ErrorOf(std::string(33, '[') + std::string(33, ']')));
}

}  // namespace
}  // namespace tamrel::json
