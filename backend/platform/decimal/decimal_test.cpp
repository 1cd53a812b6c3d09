/*
 * Checks the decimal type through its public functions, mainly with tables of input text and
 * expected text. Comparing ToString output makes a lost digit or a wrong rounding visible, which a
 * comparison of doubles could hide. Many cases sit at the edges between paths in the
 * implementation: the int64 limits, ties in rounding, negative places and values outside the
 * double range. Refusals are checked by their error kind where Parse and Div are tested, and by
 * the exception type for doubles and JSON.
 */
#include "platform/decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/writer.hpp"

namespace tamrel::decimal {
namespace {

Decimal D(std::string_view s) { return Decimal::Parse(s); }

TEST(DecimalParse, TextRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last two rows lie on either side of the inline form: INT64_MIN still fits, while one above
  // INT64_MAX needs cpp_int.
  const Case cases[] = {
      {"1.5000", "1.5"},
      {"100.0000", "100"},
      {"0", "0"},
      {"-0.000", "0"},
      {"+7", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"-.25", "-0.25"},
      {"007.10", "7.1"},
      {"1e21", "1000000000000000000000"},
      {"1.5E3", "1500"},
      {"2e-3", "0.002"},
      {"-12.5e-1", "-1.25"},
      {"0.0000001", "0.0000001"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).ToString(), c.out) << c.in;
  }
  // The stored scale keeps the trailing zeros that ToString leaves out.
  EXPECT_EQ(D("1.5000").Scale(), 4);
}

// "1e999999999" is well formed but exceeds the exponent bound, and the last entry holds full-width
// digits, whose UTF-8 bytes are not '0' to '9'. Both entry points are tried, since one returns
// nullopt where the other throws.
TEST(DecimalParse, RejectsWhatIsNotANumber) {
  for (const char* bad : {"", " 1", "1 ", "1,000", "abc", "1.2.3", "+", "-", ".", "1e", "e1", "1e+",
                          "0x10", "inf", "NaN", "1..2", "--1", "1e999999999", "１２"}) {
    EXPECT_FALSE(Decimal::TryParse(bad).has_value()) << bad;
    try {
      Decimal::Parse(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrInvalidDecimal)) << bad;
    }
  }
}

TEST(DecimalArithmetic, ExactBeyondSixtyFourBits) {
  // Sums and products that overflow int64 go on exactly and come back when they fit.
  Decimal max = std::numeric_limits<int64_t>::max();
  // The inline addition overflows here and is redone in cpp_int; subtracting 1 below brings the
  // coefficient back into int64.
  Decimal big = max + 1;
  EXPECT_EQ(big.ToString(), "9223372036854775808");
  EXPECT_EQ((big - 1).ToString(), "9223372036854775807");
  EXPECT_EQ((big * big).ToString(), "85070591730234615865843651857942052864");
  EXPECT_EQ((-Decimal(std::numeric_limits<int64_t>::min())).ToString(), "9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<uint64_t>::max()).ToString(), "18446744073709551615");

  EXPECT_EQ((D("0.1") + D("0.2")).ToString(), "0.3");
  EXPECT_EQ((D("1.25") - D("3")).ToString(), "-1.75");
  EXPECT_EQ((D("1.5") * D("-0.25")).ToString(), "-0.375");
  EXPECT_EQ((D("12345678901234567890.5") + D("0.5")).ToString(), "12345678901234567891");

  // Ten additions give coefficient 10 at scale 1, which must equal 1 at scale 0. The same sum in
  // doubles falls just short of 1.
  Decimal sum;
  for (int i = 0; i < 10; ++i) sum += D("0.1");
  EXPECT_EQ(sum, Decimal(1));
}

TEST(DecimalArithmetic, CompareIgnoresScale) {
  EXPECT_EQ(D("1.50"), D("1.5"));
  EXPECT_LT(D("-2"), D("-1.999"));
  // Neither side shares the other's scale, so the left one is multiplied by 100 before the
  // coefficients are compared; the next case is settled by sign alone.
  EXPECT_GT(D("100000000000000000000"), D("99999999999999999999.99"));
  EXPECT_LT(D("-100000000000000000000"), D("1"));
  EXPECT_EQ(D("0.00").Sign(), 0);
  EXPECT_TRUE(D("-0").IsZero());
  EXPECT_EQ(D("-3.5").Sign(), -1);
  EXPECT_EQ(D("-3.5").Abs().ToString(), "3.5");
}

TEST(DecimalRound, HalfAwayFromZero) {
  struct Case {
    const char* in;
    int places;
    const char* rounded;  // ToString of Round
    const char* fixed;    // ToFixed
  };
  // Both signs are listed for the ties, because rounding goes away from zero and not upwards. In
  // "-0.004" the coefficient rounds to 0, so no minus sign remains. The last row carries through
  // all its digits, and only ToFixed keeps the zeros after the point.
  const Case cases[] = {
      {"2.5", 0, "3", "3"},
      {"-2.5", 0, "-3", "-3"},
      {"2.4999", 0, "2", "2"},
      {"1.005", 2, "1.01", "1.01"},
      {"-1.005", 2, "-1.01", "-1.01"},
      {"1.004", 2, "1", "1.00"},
      {"-0.004", 2, "0", "0.00"},
      {"3", 2, "3", "3.00"},
      {"0.125", 2, "0.13", "0.13"},
      {"-0.125", 2, "-0.13", "-0.13"},
      {"125", -1, "130", "130"},
      {"99999999999999999999.995", 2, "100000000000000000000", "100000000000000000000.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).Round(c.places).ToString(), c.rounded) << c.in << " @" << c.places;
    EXPECT_EQ(D(c.in).ToFixed(c.places), c.fixed) << c.in << " @" << c.places;
  }
}

TEST(DecimalDiv, RoundsToPlaces) {
  struct Case {
    const char* a;
    const char* b;
    int places;
    const char* q;
  };
  // "0.0005" at 3 places takes the branch that scales the denominator: 5 / 10 has quotient 0 and
  // still rounds to 1, giving 0.001. For 1 / 0.03 the divisor's scale raises the numerator to 100,
  // and 100 / 3 gives 33.
  const Case cases[] = {
      {"10", "3", 4, "3.3333"},
      {"20", "3", 4, "6.6667"},
      {"-20", "3", 4, "-6.6667"},
      {"20", "-3", 2, "-6.67"},
      {"1", "8", 2, "0.13"},   // 0.125
      {"-1", "8", 2, "-0.13"},
      {"1", "0.03", 0, "33"},
      {"0.0005", "1", 3, "0.001"},
      {"7", "2", 0, "4"},
      {"100", "7", 6, "14.285714"},
      {"1", "3", 30, "0.333333333333333333333333333333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Div(D(c.b), c.places).ToString(), c.q) << c.a << "/" << c.b;
  }
  try {
    // Zero is recognised by its coefficient, whatever scale it was written with.
    D("1").Div(D("0.00"), 2);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrDivisionByZero));
  }
}

TEST(DecimalDouble, ConvertsBothWays) {
  EXPECT_EQ(Decimal::FromDouble(0.1).ToString(), "0.1");
  EXPECT_EQ(Decimal::FromDouble(-3).ToString(), "-3");
  EXPECT_EQ(Decimal::FromDouble(1e21).ToString(), "1000000000000000000000");
  EXPECT_EQ(Decimal::FromDouble(1e-7).ToString(), "0.0000001");
  // The smallest positive double survives the trip through a decimal with 324 places.
  EXPECT_EQ(Decimal::FromDouble(5e-324).ToDouble(), 5e-324);
  EXPECT_THROW(Decimal::FromDouble(std::nan("")), Error);
  EXPECT_THROW(Decimal::FromDouble(INFINITY), Error);

  EXPECT_EQ(D("0.1000").ToDouble(), 0.1);
  EXPECT_EQ(D("12345678901234567890123").ToDouble(), 12345678901234567890123.0);
  // The zeros are written out because an exponent is limited to 1000. With 401 digits and scale 0
  // the value counts as huge, while 1e-1000 below has one digit against scale 1000 and becomes 0.
  EXPECT_EQ(D("-1" + std::string(400, '0')).ToDouble(), -INFINITY);
  EXPECT_EQ(D("1e-1000").ToDouble(), 0.0);
}

TEST(DecimalJson, BareNumberOutQuotedOrBareIn) {
  json::Writer w;
  w.BeginArray();
  WriteJson(w, D("1.5000"));
  WriteJson(w, D("100.0000"));
  WriteJson(w, D("-0.0100"));
  w.EndArray();
  EXPECT_EQ(w.str(), "[1.5,100,-0.01]");

  EXPECT_EQ(ReadJson("\"2.30\"")->ToString(), "2.3");
  EXPECT_EQ(ReadJson(" 2.30 ")->ToString(), "2.3");
  EXPECT_EQ(ReadJson("1E3")->ToString(), "1000");
  EXPECT_FALSE(ReadJson("null").has_value());
  // The last entry is a JSON escape for the digit 1, refused for its backslash; "\"1" lacks its
  // closing quote.
  for (const char* bad : {"", "\"\"", "\"abc\"", "true", "\"1", "[1]", "\"\\u0031\""}) {
    EXPECT_THROW(ReadJson(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace tamrel::decimal
