#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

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
  w.BeginObject().Key("a").BeginArray().Int(1).Int(-2).BeginObject().EndObject().EndArray();
  w.Member("b", true).Key("c").Null().EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,-2,{}],"b":true,"c":null})");
}

TEST(Writer, DoublesHaveNoExponent) {
  struct Case {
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
  for (size_t threshold : {1, 7, 100, 100000}) {
    std::vector<std::string> pieces;
    Writer w;
    w.FlushTo([&](std::string_view p) { pieces.emplace_back(p); }, threshold);
    write(w);
    std::string joined;
    for (const std::string& p : pieces) {
      EXPECT_GE(p.size(), threshold);
      joined += p;
    }
    joined += w.str();
    EXPECT_EQ(joined, whole.str()) << threshold;
    if (threshold == 100000) EXPECT_TRUE(pieces.empty());
  }
}

TEST(Value, SortsKeysOnlyWhenAsked) {
  auto v = Parse(R"({"b":1,"a":{"d":2,"c":[0.5]}})");
  EXPECT_EQ(Encode(v), R"({"b":1,"a":{"d":2,"c":[0.5]}})");
  EXPECT_EQ(Encode(v, true), R"({"a":{"c":[0.5],"d":2},"b":1})");
  EXPECT_ANY_THROW(Parse("{"));
}

}  // namespace
}  // namespace tamrel::json
