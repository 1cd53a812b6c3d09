/*
 * Checks the logger through its public functions, capturing whole lines in memory where output
 * matters and comparing returned strings for the two pure formatters. The fixture swaps the
 * process-wide sink and restores the defaults afterwards, since the state outlives each test.
 */
#include "internal/logger/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace tamrel::logger {
namespace {

class Captured : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must go before the fixture is destroyed. An
    // empty function sends lines back to standard output.
    SetSink(nullptr);
    Init("info");
  }
  std::vector<std::string> lines_;
};

TEST_F(Captured, MembersComeInTheFixedOrder) {
  Init("debug");
  Logger l = L().With({"traceId", "abc"});
  l.Info("hello", {{"error", "boom"}, {"n", 3}, {"ok", true}, {"cost", 0.25}});
  ASSERT_EQ(lines_.size(), 1u);
  // The pattern is anchored at both ends, so an extra member, a changed order or a missing final
  // newline fails the match.
  std::regex re(
      R"(^\{"level":"info","traceId":"abc","error":"boom","n":3,"ok":true,"cost":0\.25,)"
      R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+08:00","line":"logger/logger_test\.cpp:\d+","msg":"hello"\}\n$)");
  EXPECT_TRUE(std::regex_match(lines_[0], re)) << lines_[0];
}

TEST_F(Captured, EmptyMessageIsOmittedAndWarnIsNamedWarning) {
  L().Warn("");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("{\"level\":\"warning\"", 0), 0u);
  EXPECT_EQ(lines_[0].find("\"msg\""), std::string::npos);
}

TEST_F(Captured, LevelsFilterAndInitWarnsOnceOnUnknownText) {
  // Covers trimming, case, the silent empty text and the unknown word, the only one expected to
  // warn.
  struct Case {
    const char* text;
    Level level;
    bool warned;
  } cases[] = {{"WARN ", Level::kWarning, false}, {"", Level::kInfo, false},
               {"verbose", Level::kInfo, true},   {" Debug", Level::kDebug, false},
               {"error", Level::kError, false}};
  for (const auto& c : cases) {
    // Each Init may write its own warning, so lines of the previous case must not be counted.
    lines_.clear();
    Init(c.text);
    EXPECT_EQ(ProcessLevel(), c.level) << c.text;
    ASSERT_EQ(lines_.size(), c.warned ? 1u : 0u) << c.text;
    if (c.warned) {
      EXPECT_NE(lines_[0].find(R"("given":"verbose")"), std::string::npos);
      EXPECT_NE(lines_[0].find("invalid log level, fell back to info"), std::string::npos);
    }
  }
  lines_.clear();
  Init("error");
  // Warning (2) is below the error threshold (3), so only the next call produces a line.
  L().Warn("dropped");
  L().Error("kept");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("kept"), std::string::npos);
}

TEST_F(Captured, FromContextBindsTheTraceId) {
  Ctx ctx;
  ctx.trace_id = "0123456789abcdef0123456789abcdef";
  FromContext(ctx).Info("x");
  // A context with no trace id must yield a line without the member, not one with an empty value.
  FromContext(Ctx::Background()).Info("y");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find(R"("traceId":"0123456789abcdef0123456789abcdef")"), std::string::npos);
  EXPECT_EQ(lines_[1].find("traceId"), std::string::npos);
}

TEST(ShortCaller, KeepsTheLastTwoSegments) {
  EXPECT_EQ(ShortCaller("/src/backend/internal/handler/router.cpp", 80), "handler/router.cpp:80");
  EXPECT_EQ(ShortCaller("a/b.cpp", 7), "a/b.cpp:7");
  EXPECT_EQ(ShortCaller("b.cpp", 7), "b.cpp:7");
}

TEST(FormatTime, IsUtcPlusEightWhateverTheZone) {
  // 2025-03-01T01:30:05.042Z
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740792605042LL));
  EXPECT_EQ(FormatTime(t), "2025-03-01T09:30:05.042+08:00");
  // Crossing midnight into the next day.
  auto late = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740846000000LL));
  // 16:20 UTC plus eight hours is 00:20, so the date must move along with the hour.
  EXPECT_EQ(FormatTime(late), "2025-03-02T00:20:00.000+08:00");
}

}  // namespace
}  // namespace tamrel::logger
