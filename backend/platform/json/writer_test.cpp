/*
 * Checks the exact bytes that Writer and AppendString produce, and that what they write can be
 * read again. Expected texts are spelled out for escapes, commas, doubles and ill-formed UTF-8,
 * while flushed output is compared with the same document written whole. The last tests turn to
 * the reading side: key order on re-encoding, and the refusal by both readers of bytes that the
 * writer would have replaced.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include "platform/base/utf8.hpp"
#include "platform/json/events.hpp"
#include "platform/json/value.hpp"

namespace tamrel::json {
namespace {

TEST(Writer, EscapesHtmlCharactersAndKeepsUtf8) {
  Writer w;
  w.BeginObject().Member("message", "a<b>&c \"q\" 中文\n\x01").EndObject();
  EXPECT_EQ(w.str(), R"({"message":"a\u003cb\u003e\u0026c \"q\" 中文\n\u0001"})");
}

TEST(Writer, NestsContainersWithCommas) {
  Writer w;
  // A value right after its key takes no comma, and a closed container gives way to the state of
  // the one around it: -2 and {} get commas inside the array, and "b" gets one after the array has
  // ended.
  w.BeginObject().Key("a").BeginArray().Int(1).Int(-2).BeginObject().EndObject().EndArray();
  w.Member("b", true).Key("c").Null().EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,-2,{}],"b":true,"c":null})");
}

TEST(Writer, DoublesHaveNoExponent) {
  struct Case {
    // The value 1e21 must come out with all its digits, and -0.0 must lose its sign.
    double in;
    const char* out;
  } cases[] = {{0.1, "0.1"}, {1e21, "1000000000000000000000"}, {-0.0, "0"}, {2.5, "2.5"},
               {1e-7, "0.0000001"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) {
    std::string s;
    AppendDouble(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
  }
  std::string s;
  AppendDouble(s, 0.0 / 0.0);
  EXPECT_EQ(s, "null");
}

TEST(Writer, FlushingHandsOnTheSameBytesInPieces) {
  auto write = [](Writer& w) {
    w.BeginObject().Key("rows").BeginArray();
    for (int i = 0; i < 50; ++i) {
      w.BeginObject().Member("id", i).Member("name", "名<" + std::to_string(i) + ">").Key("tags");
      w.BeginArray().String("a").Null().EndArray().EndObject();
    }
    w.EndArray().Member("total", 50).EndObject();
  };
  Writer whole;
  write(whole);
  // With 1 or 7 the buffer is handed on at almost every value, even between a key and its value;
  // 100000 is far more than the document's 3 kB or so, so the sink is never called.
  for (size_t threshold : {1, 7, 100, 100000}) {
    std::vector<std::string> pieces;
    Writer w;
    // The sink gets a view of the writer's buffer, which is cleared right after the call, so each
    // piece is copied.
    w.FlushTo([&](std::string_view p) { pieces.emplace_back(p); }, threshold);
    write(w);
    std::string joined;
    for (const std::string& p : pieces) {
      EXPECT_GE(p.size(), threshold);
      joined += p;
    }
    // Only the start of a key or value triggers a flush, so the closing brackets at least are
    // still in the writer and must be added.
    joined += w.str();
    EXPECT_EQ(joined, whole.str()) << threshold;
    if (threshold == 100000) {
      EXPECT_TRUE(pieces.empty());
    }
  }
}

TEST(Value, SortsKeysOnlyWhenAsked) {
  auto v = Parse(R"({"b":1,"a":{"d":2,"c":[0.5]}})");
  EXPECT_EQ(Encode(v), R"({"b":1,"a":{"d":2,"c":[0.5]}})");
  // Sorting reaches the nested object too: "c" moves before "d".
  EXPECT_EQ(Encode(v, true), R"({"a":{"c":[0.5],"d":2},"b":1})");
  EXPECT_ANY_THROW(Parse("{"));
}

// Bytes that are not UTF-8 go out as U+FFFD, one per maximal subpart of an ill-formed
// sequence; well-formed text around them, and at the edges of the table, is untouched.
TEST(Writer, ReplacesBytesThatAreNotUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  // Some inputs are split into two literals because a hex escape takes every hex digit after it:
  // the "b" that follows \xFD would otherwise become part of the escape.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"chinese", "项目", "项目"},
      {"edges of the table", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80"
                             "\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // GBK's 项目: its last two bytes happen to be the UTF-8 of U+013F.
      {"gbk 项目", "\xCF\xEE\xC4\xBF", R + R + "\xC4\xBF"},
      {"gbk among utf-8", "a\xCA\xFD" "b项", "a" + R + R + "b项"},
      {"lone continuation", "\x80", R},
      {"two continuations", "\x80\xBF", R + R},
      {"overlong two-byte lead", "\xC0\xAF", R + R},
      {"C1 lead", "\xC1\xBF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"FF", "\xFF" "x", R + "x"},
      {"truncated three-byte, one replacement", "\xE9\xA1" "x", R + "x"},
      {"truncated four-byte at the end", "\xF0\x9F\x98", R},
      {"lead then lead", "\xE9\xE9\xA1\xB9", R + "项"},
      {"truncated then escape", "\xE9\"", R + "\\\""},
      {"escape after replacement", "\xFF<", R + "\\u003c"},
  };
  // The number of replacements depends on how far a sequence could still have become valid: E9 A1
  // before "x" is a proper beginning and gives one, while in E0 80 AF the 80 may not follow E0, so
  // each byte gives its own.
  for (const Case& c : cases) {
    std::string got;
    AppendString(got, c.in);
    EXPECT_EQ(got, "\"" + c.out + "\"") << c.name;
    // What is written reads back as the text with its replacements.
    EXPECT_EQ(Parse(got).as_string(), utf8::Sanitize(c.in)) << c.name;
    EXPECT_TRUE(utf8::Valid(got)) << c.name;
  }
  Writer w;
  // Keys go through the same replacement as values. "k" and "v" are not hex digits, so the escapes
  // end before them.
  w.BeginObject().Member("\xFFk", "\xFFv").EndObject();
  EXPECT_EQ(w.str(), "{\"" + R + "k\":\"" + R + "v\"}");
}

// Requests whose text is not UTF-8 are malformed documents, for both readers.
TEST(Value, RefusesBytesThatAreNotUtf8) {
  // In turn: GBK bytes in a value, an encoded surrogate, a bad byte in a key, and a sequence cut
  // short by the closing quote.
  const std::string docs[] = {"{\"name\":\"\xCF\xEE\xC4\xBF\"}", "[\"\xED\xA0\x80\"]", "{\"\xFF\":1}",
                              "\"\xE9\xA1\""};
  for (const std::string& doc : docs) {
    EXPECT_THROW(Parse(doc), Error) << doc;
    // The base class ignores every event, so an exception can come only from the reader itself.
    Events ignore;
    EXPECT_THROW(ReadEvents(doc, ignore), Error) << doc;
  }
  EXPECT_EQ(Parse("{\"name\":\"项目\"}").at("name").as_string(), "项目");
}

}  // namespace
}  // namespace tamrel::json
