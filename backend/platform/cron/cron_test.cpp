/*
 * Checks the duration reader and writer and the cron evaluator against fixed expected values.
 * Tests that call Next run in a fixture that first pins the process zone to Europe/Berlin, because
 * an expression without a prefix follows local time. Expected instants come from two helpers, one
 * reading Berlin wall time and the other UTC, which can also name either pass of a repeated Berlin
 * hour. The table-driven tests stream the input into the assertion, so a failure names its case.
 */
#include "platform/cron/cron.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/base/error.hpp"
#include "platform/cron/duration.hpp"

namespace tamrel::cron {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The last entry is exactly the largest nanosecond count the type can hold; the refused list holds
// the same text one nanosecond higher.
TEST(ParseDuration, Accepted) {
  struct {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"90s", seconds(90)},
      {"30m", minutes(30)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"300ms", milliseconds(300)},
      {"10us", nanoseconds(10000)},
      {"10\u00b5s", nanoseconds(10000)},
      {"7ns", nanoseconds(7)},
      {"-2m", -minutes(2)},
      {"+2m3s", seconds(123)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.in), c.want) << c.in;
}

TEST(ParseDuration, Refused) {
  // A unit runs up to the next digit or point, so "1hh" and "1s " fail as unknown units instead of
  // leaving a tail behind.
  for (const char* bad : {"", "90", "1.5", "-", "+", ".", "s", "1x", "1 s", " 1s", "1s ", "1hh",
                          "2562047h47m16.854775808s", "9999999999999999999ns"}) {
    EXPECT_THROW(ParseDuration(bad), Error) << bad;
  }
  // The loop above establishes that "90" throws, which this block alone would not notice; only the
  // message is pinned here.
  try {
    ParseDuration("90");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "missing unit in duration \"90\"");
  }
}

TEST(FormatDuration, ReadsBack) {
  // The list type is spelled out because the elements have different duration types. 90 minutes
  // plus 5 ms is written "1h30m0.005s", so a fraction with leading zeros is read back too.
  for (nanoseconds d : std::initializer_list<nanoseconds>{nanoseconds(0), nanoseconds(7), nanoseconds(1500), milliseconds(250),
                        seconds(90), minutes(30), minutes(90) + milliseconds(5), hours(24),
                        -seconds(3)}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
  EXPECT_EQ(FormatDuration(minutes(90)), "1h30m0s");
  EXPECT_EQ(FormatDuration(seconds(10)), "10s");
}

// Schedules are evaluated in a pinned process zone with daylight saving time, so that
// local-time handling is visible.
class CronTest : public ::testing::Test {
 protected:
  // The zone change applies to the whole process, so a test outside this fixture must not count on
  // another zone once it has run.
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Local civil time in Europe/Berlin -> instant (unambiguous times only).
  static Clock::time_point Local(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
    // With -1, mktime works out whether summer time applies; the zero left by tm{} would claim
    // winter time and move a summer instant by an hour.
    tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s, tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
  }
  static Clock::time_point Utc(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
    return Clock::from_time_t(timegm(&tm));
  }
};

// 5 March 2024 is a Tuesday. A single start with a step runs to the end of the field, so 1/10
// means days 1, 11, 21 and 31.
TEST_F(CronTest, NextActivations) {
  struct {
    const char* expr;
    Clock::time_point from, want;
  } cases[] = {
      {"0 3 * * *", Local(2024, 3, 5, 2, 59), Local(2024, 3, 5, 3, 0)},
      {"0 3 * * *", Local(2024, 3, 5, 3, 0), Local(2024, 3, 6, 3, 0)},  // strictly after
      {"*/15 * * * *", Local(2024, 3, 5, 10, 7, 30), Local(2024, 3, 5, 10, 15)},
      {"5,10-12 8 * * *", Local(2024, 3, 5, 8, 6), Local(2024, 3, 5, 8, 10)},
      {"0 0 1 jan *", Local(2024, 3, 5, 0, 0), Local(2025, 1, 1, 0, 0)},
      {"30 2 * * MON-fri", Local(2024, 3, 8, 3, 0), Local(2024, 3, 11, 2, 30)},  // Fri -> Mon
      {"0 0 * * 7", Local(2024, 3, 5, 0, 0), Local(2024, 3, 10, 0, 0)},         // 7 = Sunday
      {"0 0 29 2 *", Local(2024, 3, 1, 0, 0), Local(2028, 2, 29, 0, 0)},
      {"0 12 1/10 * *", Local(2024, 3, 2, 0, 0), Local(2024, 3, 11, 12, 0)},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 13 * 5", Local(2024, 3, 2, 0, 0), Local(2024, 3, 8, 0, 0)},
      // Day of week "*": only the day of month decides.
      {"0 0 13 * *", Local(2024, 3, 2, 0, 0), Local(2024, 3, 13, 0, 0)},
      // A step on a star still restricts: "*/2" days of week are Sun, Tue, Thu, Sat.
      {"0 0 13 * */2", Local(2024, 3, 4, 0, 0), Local(2024, 3, 5, 0, 0)},
      {"@hourly", Local(2024, 3, 5, 10, 0), Local(2024, 3, 5, 11, 0)},
      {"@daily", Local(2024, 3, 5, 10, 0), Local(2024, 3, 6, 0, 0)},
      {"@midnight", Local(2024, 3, 5, 10, 0), Local(2024, 3, 6, 0, 0)},
      {"@weekly", Local(2024, 3, 5, 10, 0), Local(2024, 3, 10, 0, 0)},
      {"@monthly", Local(2024, 3, 5, 10, 0), Local(2024, 4, 1, 0, 0)},
      {"@yearly", Local(2024, 3, 5, 10, 0), Local(2025, 1, 1, 0, 0)},
      {"@annually", Local(2024, 3, 5, 10, 0), Local(2025, 1, 1, 0, 0)},
      // Zone prefixes evaluate in the named zone, whatever the process zone.
      {"CRON_TZ=Asia/Shanghai 0 3 * * *", Utc(2024, 3, 5, 0, 0), Utc(2024, 3, 5, 19, 0)},
      {"TZ=UTC 0 3 * * *", Utc(2024, 3, 5, 0, 0), Utc(2024, 3, 5, 3, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.expr).Next(c.from), c.want) << c.expr;
  }
}

TEST_F(CronTest, DaylightSavingTransitions) {
  // 31 March 2024: 02:00 -> 03:00 in Berlin; a 02:30 job has no instant that day.
  Schedule s = Parse("30 2 * * *");
  // The skipped run is not made up later that day.
  EXPECT_EQ(s.Next(Local(2024, 3, 31, 1, 0)), Local(2024, 4, 1, 2, 30));
  // 27 October 2024: 02:00-02:59 happens twice; the job runs once, at the first.
  Clock::time_point first = Utc(2024, 10, 27, 0, 30);  // 02:30 CEST
  EXPECT_EQ(s.Next(Utc(2024, 10, 26, 23, 0)), first);
  // The second 02:30, at 01:30 UTC, also matches the wall clock and lies after the first, so
  // comparing civil fields alone would run the job twice.
  EXPECT_EQ(s.Next(first), Local(2024, 10, 28, 2, 30));
  EXPECT_EQ(s.Next(Utc(2024, 10, 27, 1, 10)), Local(2024, 10, 28, 2, 30));  // 02:10 CET
  // A job of every hour that is woken inside the repeated hour keeps its rhythm there.
  EXPECT_EQ(Parse("*/15 * * * *").Next(Utc(2024, 10, 27, 1, 0)), Utc(2024, 10, 27, 1, 15));
  // 01:50 UTC is 02:50 CET, and ten minutes later the clock shows 03:00, so the step out of the
  // repeated hour is an ordinary quarter.
  EXPECT_EQ(Parse("*/15 * * * *").Next(Utc(2024, 10, 27, 1, 50)), Utc(2024, 10, 27, 2, 0));
}

TEST_F(CronTest, EveryIsAConstantDelayOnWholeSeconds) {
  // The extra 700 ms show that the start's fraction is dropped from the result. For the 200 ms
  // delay the answer is 10:00:01, since 10:00:00 would lie before the start.
  Clock::time_point t = Local(2024, 3, 5, 10, 0, 0) + milliseconds(700);
  EXPECT_EQ(Parse("@every 90m").Next(t), Local(2024, 3, 5, 11, 30, 0));
  EXPECT_EQ(Parse("@every 1h30m").Next(t), Local(2024, 3, 5, 11, 30, 0));
  EXPECT_EQ(Parse("@every 200ms").Next(t), Local(2024, 3, 5, 10, 0, 1));
}

// Day 30 and month 2 are each in range, so Parse accepts the expression and only Next finds that
// no date fits. Callers must test for max() before doing arithmetic with the result.
TEST_F(CronTest, NoActivationGivesMax) {
  EXPECT_EQ(Parse("0 0 30 2 *").Next(Local(2024, 1, 1, 0, 0)), Clock::time_point::max());
}

// Several entries sit one past a field's limit, such as 60, 24, 32, 13 and 8. "TZ=UTC" has a zone
// but no schedule, and "@Daily" shows that descriptors are case-sensitive although weekday names
// are not.
TEST(CronParse, Refused) {
  for (const char* bad :
       {"", "   ", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *",
        "* * * 13 *", "* * * * 8", "5-1 * * * *", "*/0 * * * *", "1-2-3 * * * *", "*/2/3 * * * *",
        "a * * * *", "* * * foo *", "1,,2 * * * *", "@reboot", "@every", "@every 90",
        "@every -5m", "@every 0s", "CRON_TZ=Nowhere/City 0 3 * * *", "TZ=UTC", "@Daily"}) {
    EXPECT_THROW(Parse(bad), Error) << bad;
  }
}

TEST(CronParse, ZoneIsReported) {
  EXPECT_EQ(Parse("CRON_TZ=Asia/Shanghai @daily").zone(), "Asia/Shanghai");
  EXPECT_EQ(Parse("0 3 * * *").zone(), "");
}

}  // namespace
}  // namespace tamrel::cron
