/*
 * Pins down how SQL cell values convert to and from C++ types, mostly through tables of input and
 * expected result. Text, calendar dates and a zone's wall-clock times all have to arrive at the
 * same UTC Time, or be refused when a Time cannot hold them. ParseTime reports a refusal as an
 * empty optional, while Value, Zone and Row throw Error, so the checks differ by layer. Formatting
 * is then tested against parsing, and the last test reads cells through a Row by index and by
 * name.
 */
#include "platform/sql/value.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "platform/sql/rows.hpp"
#include "platform/sql/zone.hpp"

namespace tamrel::sql {
namespace {

using namespace std::chrono;

// Builds the expected instant, with the fields taken as UTC. The sum is formed in microseconds and
// only then cast to the finer unit of Time, so callers must pass a date inside the range of Time.
Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us = 0) {
  return time_point_cast<Time::duration>(sys_days(year(y) / m / d) + hours(hh) + minutes(mm) + seconds(ss) +
                                         microseconds(us));
}

// Expected values are in UTC, so a written offset is subtracted: 09:30:05.042+08:00 becomes
// 01:30:05.042. Nine fraction digits are accepted, but those past the microsecond are dropped, so
// .123456789 gives 123456 microseconds.
TEST(ParseTime, AcceptsTheFormsTheBackEndsWrite) {
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2025-03-01", At(2025, 3, 1, 0, 0, 0)},
      {"2025-03-01 09:30:05", At(2025, 3, 1, 9, 30, 5)},
      {"2025-03-01T09:30", At(2025, 3, 1, 9, 30, 0)},
      {"2025-03-01 09:30:05.042+08:00", At(2025, 3, 1, 1, 30, 5, 42000)},
      {"2025-03-01T09:30:05.123456789Z", At(2025, 3, 1, 9, 30, 5, 123456)},
      {"2025-03-01 01:30:05.5+00", At(2025, 3, 1, 1, 30, 5, 500000)},   // PostgreSQL
      {"2025-03-01 04:00:00+05:30", At(2025, 2, 28, 22, 30, 0)},        // half-hour zone
      {"2025-03-01 09:30:05 -0700", At(2025, 3, 1, 16, 30, 5)},         // blank before zone
  };
  for (const auto& c : cases) {
    auto got = ParseTime(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each text breaks one rule, such as a day the month lacks, trailing characters, a one-digit
  // zone hour or a point with no digits after it.
  for (const char* bad : {"", "2025-13-01", "2025-02-30", "2025-03-01 25:00:00", "2025-03-01x", "infinity",
                          "2025-03-01 09:30:05+8", "2025-03-01 09:30:05."}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
  // A text without a zone is read in the zone given.
  EXPECT_EQ(*ParseTime("2025-03-01 09:00:00", hours(8)), At(2025, 3, 1, 1, 0, 0));
}

// A Time counts nanoseconds in 64 bits (1677-09-21 to 2262-04-11). A time outside that
// must never wrap round into another year (the year 1 used to come back as 1754-08-30):
// the year-1 zero time reads as the zero time, anything else outside is refused.
TEST(ParseTime, TimesBeyondTheRangeOfTimeAreNeverWrapped) {
  struct Case {
    const char* text;
    std::optional<Time> want;  // nullopt: refused
  } cases[] = {
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01 08:00:00+08:00", kZeroTime},  // the same instant in another zone
      {"0001-01-01", kZeroTime},
      {"0001-01-01T00:00:00.000001Z", std::nullopt},
      {"0001-06-15T12:00:00Z", std::nullopt},
      {"1677-01-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},  // just before the first Time
      {"1677-09-21T00:12:44Z", At(1677, 9, 21, 0, 12, 44)},
      {"1754-08-30T22:43:41.128654Z", At(1754, 8, 30, 22, 43, 41, 128654)},
      {"1970-01-01T00:00:01Z", At(1970, 1, 1, 0, 0, 1)},
      {"2262-04-11T23:47:16Z", At(2262, 4, 11, 23, 47, 16)},
      {"2262-04-11T23:47:17Z", std::nullopt},  // just after the last Time
      {"2262-12-31", std::nullopt},
      {"9999-12-31T23:59:59.999999Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text matches nullopt and one line covers both outcomes.
    EXPECT_EQ(ParseTime(c.text), c.want);
    // The same through the cell conversion every record column goes through.
    if (c.want) {
      EXPECT_EQ(Value(c.text).ToTime(), *c.want);
    } else {
      EXPECT_THROW(Value(c.text).ToTime(), Error);
    }
  }
  // Calendar dates (a DATE column read as a time).
  struct DateCase {
    // A date counts as midnight UTC. 1754-08-30 must stay readable as a real date even though the
    // wrapped year 1 once landed on it.
    Date d;
    std::optional<Time> want;
  } dates[] = {
      {year(1) / 1 / 1, kZeroTime},
      {year(1) / 1 / 2, std::nullopt},
      {year(1677) / 1 / 1, std::nullopt},
      {year(1754) / 8 / 30, At(1754, 8, 30, 0, 0, 0)},
      {year(1970) / 1 / 2, At(1970, 1, 2, 0, 0, 0)},
      {year(2262) / 1 / 1, At(2262, 1, 1, 0, 0, 0)},
      {year(9999) / 12 / 31, std::nullopt},
  };
  for (const auto& c : dates) {
    SCOPED_TRACE(FormatDate(c.d));
    if (c.want) {
      EXPECT_EQ(Value(c.d).ToTime(), *c.want);
    } else {
      EXPECT_THROW(Value(c.d).ToTime(), Error);
    }
  }
  // Wall-clock times of a zone (MySQL DATETIME cells) by the same rule.
  const Zone utc = Zone::Utc();
  // FromLocal compares with the year-1 midnight before it looks at the zone, so this value never
  // reaches the range check.
  EXPECT_EQ(utc.FromLocal(sys_days(year(1) / 1 / 1)), kZeroTime);
  EXPECT_EQ(utc.FromLocal(sys_days(year(1754) / 8 / 30) + hours(1)), At(1754, 8, 30, 1, 0, 0));
  // One hour later the special case no longer matches, and the range check refuses the time.
  EXPECT_THROW(utc.FromLocal(sys_days(year(1) / 1 / 1) + hours(1)), Error);
  EXPECT_THROW(utc.FromLocal(sys_days(year(9999) / 12 / 31)), Error);
  // The zone's offset is not applied to the zero wall clock. Subtracting it would give an instant
  // before year 1, which would be refused.
  EXPECT_EQ(Zone::Load("Asia/Shanghai").FromLocal(sys_days(year(1) / 1 / 1)), kZeroTime);
  // The year 1600 lies decades before the first Time, so the result does not depend on the zone of
  // the machine running the test.
  EXPECT_THROW(Zone::Local().FromLocal(sys_days(year(1600) / 1 / 1)), Error);
  EXPECT_THROW(Zone::Load("Asia/Shanghai").FromLocal(sys_days(year(3000) / 1 / 1)), Error);
}

TEST(FormatTime, RoundTripsThroughParseAtMicroseconds) {
  // 100 microseconds print as .0001, since trailing zeros are dropped. The date is a leap day, so
  // adding eight hours must roll over to March 1.
  Time t = At(2024, 2, 29, 23, 59, 59, 100);
  EXPECT_EQ(FormatTime(t, seconds(0)), "2024-02-29 23:59:59.0001+00:00");
  EXPECT_EQ(FormatTime(t, hours(8)), "2024-03-01 07:59:59.0001+08:00");
  // A negative offset of 330 minutes prints as -05:30 and moves midnight back to 18:30 of the
  // previous day and year.
  EXPECT_EQ(FormatTime(At(2024, 1, 1, 0, 0, 0), -minutes(330)), "2023-12-31 18:30:00-05:30");
  // Holds because t is a whole number of microseconds; finer digits would be lost in the text.
  EXPECT_EQ(*ParseTime(FormatTime(t, hours(8))), t);
  // Nanoseconds are cut, not rounded.
  EXPECT_EQ(FormatTime(t + nanoseconds(999), seconds(0)), "2024-02-29 23:59:59.0001+00:00");
}

TEST(FormatTime, WritesEveryFieldAtItsWidth) {
  struct Case {
    Time t;
    seconds offset;
    const char* want;
  } cases[] = {
      {At(1700, 1, 2, 3, 4, 5), seconds(0), "1700-01-02 03:04:05+00:00"},
      {At(2261, 12, 31, 23, 59, 59, 999999), seconds(0), "2261-12-31 23:59:59.999999+00:00"},
      {At(2026, 3, 1, 0, 0, 0, 1), seconds(0), "2026-03-01 00:00:00.000001+00:00"},
      {At(2026, 3, 1, 0, 0, 0, 120000), hours(14), "2026-03-01 14:00:00.12+14:00"},
      {At(2026, 3, 1, 0, 0, 0, 100100), -(hours(9) + minutes(45)), "2026-02-28 14:15:00.1001-09:45"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t, c.offset), c.want);
  EXPECT_EQ(FormatDate(Date(year(7) / 8 / 9)), "0007-08-09");
  EXPECT_EQ(FormatDate(Date(year(2026) / 12 / 31)), "2026-12-31");
  // Years outside four digits keep the plain decimal form.
  EXPECT_EQ(FormatDate(Date(year(10000) / 1 / 1)), "10000-01-01");
  // The sign takes one of the four places, which leaves three for the digits.
  EXPECT_EQ(FormatDate(Date(year(-1) / 1 / 1)), "-001-01-01");
}

// A conversion succeeds only when the target type can hold the value: 3.0 reads as an integer and
// 2.5 does not, and -1 never becomes a large unsigned number. ToDate is the exception here, as it
// drops the time of day.
TEST(ValueConversion, ReadsWhatIsLosslessAndRefusesTheRest) {
  EXPECT_EQ(Value("-9223372036854775808").ToInt64(), INT64_MIN);
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).ToUint64(), UINT64_MAX);
  EXPECT_EQ(Value(" 42 ").ToInt64(), 42);
  EXPECT_EQ(Value(int64_t{7}).ToUint64(), 7u);
  EXPECT_EQ(Value(3.0).ToInt64(), 3);
  EXPECT_DOUBLE_EQ(Value("12.5000").ToDouble(), 12.5);
  EXPECT_TRUE(Value("t").ToBool());
  EXPECT_FALSE(Value(int64_t{0}).ToBool());
  // The explicit length keeps the NUL inside the string; a plain literal would stop at "a".
  EXPECT_EQ(Value(Blob{std::string("a\0b", 3)}).ToText(), std::string("a\0b", 3));
  EXPECT_EQ(Value("2025-03-01 10:00:00").ToDate(), year(2025) / 3 / 1);

  // A default Value is NULL, which throws instead of reading as 0.
  EXPECT_THROW(Value().ToInt64(), Error);
  EXPECT_THROW(Value(int64_t{-1}).ToUint64(), Error);
  EXPECT_THROW(Value("-1").ToUint64(), Error);
  // 2^63 is one more than INT64_MAX.
  EXPECT_THROW(Value(uint64_t{1} << 63).ToInt64(), Error);
  EXPECT_THROW(Value("12.5").ToInt64(), Error);
  EXPECT_THROW(Value(2.5).ToInt64(), Error);
  EXPECT_THROW(Value("yes").ToBool(), Error);
  EXPECT_THROW(Value("12abc").ToDouble(), Error);
  // An integer is not taken as a count of seconds since the epoch.
  EXPECT_THROW(Value(int64_t{1}).ToTime(), Error);
}

TEST(Row, GettersByIndexAndNameWithNulls) {
  Rows rows(Columns{"id", "Name", "note"});
  rows.Add({Value(int64_t{5}), Value("张三"), Value()});
  const Row& r = rows[0];
  EXPECT_EQ(r.Get<uint64_t>("id"), 5u);
  EXPECT_EQ(r.Text("name"), "张三");  // ASCII case is ignored when no exact match exists
  EXPECT_TRUE(r.IsNull("note"));
  // Asking for an optional turns NULL into nullopt, whereas the plain text getter below throws.
  EXPECT_EQ(r.Get<std::optional<std::string>>("note"), std::nullopt);
  EXPECT_EQ(r.Get<std::optional<int64_t>>(0), 5);
  try {
    r.Text("note");
    FAIL() << "NULL read as text";
  } catch (const Error& e) {
    // The error has to name the column, so that a bad cell can be found from the message alone.
    EXPECT_NE(std::string(e.what()).find("column note"), std::string::npos) << e.what();
  }
  EXPECT_THROW(r.At("missing"), Error);
  // Three columns have indexes 0 to 2, so 3 is the first one out of range.
  EXPECT_THROW(r.At(3), Error);
}

}  // namespace
}  // namespace tamrel::sql
