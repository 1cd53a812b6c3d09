/*
 * Unit tests for date parsing and formatting, signature data URLs, text helpers, number parsing
 * and URL escaping. Many of them run a table of inputs through one function and print the input on
 * failure, so a broken rule can be traced to its row. Tests that depend on local time use a
 * fixture that fixes the process zone first and states expected instants in UTC. The signature
 * tests build their payloads with a small base64 encoder of their own and compare exact error
 * texts, so a change of wording in the code must be repeated here.
 */
#include "internal/utils/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "internal/utils/url.hpp"

namespace tamrel::utils {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The tests pin the process zone so that "local midnight" is a known instant.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new TZ value; the expected times below are 8 hours
    // behind local time because of it.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  static Time Utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    // timegm then reads the fields as UTC, whatever zone SetUp has chosen.
    tm.tm_year = y - 1900, tm.tm_mon = m - 1, tm.tm_mday = d;
    tm.tm_hour = hh, tm.tm_min = mm, tm.tm_sec = ss;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
};

TEST_F(LocalZone, ParseLooseDateAcceptsShortAndPaddedForms) {
  Time want = Utc(2024, 3, 4, 16);  // midnight of 5 March at UTC+8
  EXPECT_EQ(ParseLooseDate("  2024-3-5 \t"), want);
  EXPECT_EQ(ParseLooseDate("2024-03-05"), want);
  EXPECT_EQ(ParseLooseDate("2024-03-5"), want);
  // A leap day is accepted, and its local midnight is 16:00 UTC on the day before.
  EXPECT_EQ(ParseLooseDate("2024-2-29"), Utc(2024, 2, 28, 16));
}

TEST_F(LocalZone, ParseLooseDateRefusesOtherShapes) {
  // Each entry breaks a rule of its own, among them the separator, the calendar, the year's width
  // and trailing text. "+024-3-5" has a year part of four characters, so counting them without
  // checking for digits would let it through.
  for (const char* bad : {"2024/03/05", "2024-02-30", "2023-2-29", "24-3-5", "2024-03-05 10:00",
                          "2024-13-01", "2024-0-1", "2024-003-5", "", "２０２４-3-5", "+024-3-5"}) {
    EXPECT_THROW(ParseLooseDate(bad), Error) << bad;
  }
}

TEST_F(LocalZone, ParseDateIsStrict) {
  EXPECT_EQ(ParseDate("2024-03-05"), Utc(2024, 3, 4, 16));
  // Single digits and outer spaces, which ParseLooseDate takes, are errors here.
  for (const char* bad : {"2024-3-5", "2024-03-5", " 2024-03-05", "2024-03-05 ", "2024-02-30"}) {
    EXPECT_THROW(ParseDate(bad), Error) << bad;
  }
}

TEST(LooseDateVariants, ListsTheFourSpellings) {
  EXPECT_EQ(LooseDateVariants("2024-03-05"),
            (std::vector<std::string>{"2024-03-05", "2024-3-5", "2024-03-5", "2024-3-05"}));
  // With a two-digit month and day the four spellings coincide; the list still has four entries,
  // duplicates included.
  EXPECT_EQ(LooseDateVariants("2024-12-25"), std::vector<std::string>(4, "2024-12-25"));
  // An unpadded or impossible date gives an empty list, not an exception.
  EXPECT_TRUE(LooseDateVariants("2024-3-5").empty());
  EXPECT_TRUE(LooseDateVariants("2024-02-30").empty());
}

TEST_F(LocalZone, FormatsInTheLocalZone) {
  Time t = Utc(2024, 3, 5, 0, 30);  // 08:30 at UTC+8
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T08:30:00+08:00");
  EXPECT_EQ(FormatDate(Utc(2024, 3, 4, 16)), "2024-03-05");
  // One second before local midnight, 23:59:59, still belongs to 4 March.
  EXPECT_EQ(FormatDate(Utc(2024, 3, 4, 15, 59, 59)), "2024-03-04");
  // A default-constructed Time formats as empty text, not as a date in 1970.
  EXPECT_EQ(FormatRFC3339(Time{}), "");
  EXPECT_EQ(FormatRFC3339(t, seconds(0)), "2024-03-05T00:30:00Z");
  // The second argument is the offset to write the time in. 00:30 UTC less 5:30 is 19:00 on the
  // previous day, so the date has to move along with the hour.
  EXPECT_EQ(FormatRFC3339(t, -hours(5) - std::chrono::minutes(30)), "2024-03-04T19:00:00-05:30");
  // Sub-second parts are cut, never rounded into the next second.
  EXPECT_EQ(FormatRFC3339(t + std::chrono::milliseconds(999)), "2024-03-05T08:30:00+08:00");
}

TEST_F(LocalZone, NowHasTheDocumentedShape) {
  std::string now = Now();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], ' ');
  EXPECT_EQ(now[13], ':');
  EXPECT_EQ(now.substr(0, 10), FormatDate(std::chrono::system_clock::now()));
}

TEST(IsFourDigitYear, Cases) {
  EXPECT_TRUE(IsFourDigitYear("2024"));
  EXPECT_TRUE(IsFourDigitYear("0000"));
  // " 2024" holds a valid year and "-202" has the right length, but neither is exactly four
  // digits.
  for (const char* bad : {"", "202", "20245", " 2024", "20a4", "-202"}) {
    EXPECT_FALSE(IsFourDigitYear(bad)) << bad;
  }
}

// A data URL of a PNG-looking payload of `size` bytes.
std::string PngDataURL(size_t size) {
  // Only these eight signature bytes are real PNG content; the filler after them shows that
  // validation does not need a complete image.
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'x');
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/png;base64,";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. The first three, 89 50
    // 4E, give 34, 21, 1 and 14, which spell "iVBO".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    // Missing bytes at the end become "=". A payload of 100 bytes leaves one byte over after 33
    // full groups, so it ends in "==".
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Runs `f` and returns the message of the Error it throws. `is_kind` is written only when one is
// caught, so callers set it to false beforehand; other exception types pass through and fail the
// test.
std::string ErrorText(const std::function<void()>& f, bool* is_kind) {
  try {
    f();
  } catch (const Error& e) {
    *is_kind = errors::Is(e, kErrInvalidPNGDataURL);
    return e.message();
  }
  return "<no error>";
}

TEST(ValidatePNGDataURL, Cases) {
  const std::string base = "签名必须是 PNG 格式的 data URL";
  struct Case {
    std::string text;
    int64_t max;
    std::string want;  // empty = valid
  };
  // 800000 characters decode to 600000 bytes, which is also over the size limit. The case expects
  // the "not PNG" message, so it fixes the order of the checks: content before size.
  std::string not_png = "data:image/png;base64," + std::string(800000, 'A');  // zero bytes
  // The limit is inclusive: 524288 bytes pass and 524289 do not. Limits of 0 and -1 do not
  // restrict the size, as 100 and 600000 bytes pass under them. The limit in the message is in
  // whole KB rounded down, so 2047 reads as 1 KB. The prefix is compared with its case, and
  // substr(22) removes the normal prefix so that an upper-case one can replace it.
  std::vector<Case> cases = {
      {"", 0, ""},
      {"", 1, ""},
      {PngDataURL(100), 0, ""},
      {PngDataURL(524288), kMaxSignatureBytes, ""},
      {PngDataURL(524289), kMaxSignatureBytes, base + ": 大小超过 512 KB"},
      {PngDataURL(600000), kMaxSignatureBytes, base + ": 大小超过 512 KB"},
      {PngDataURL(600000), -1, ""},
      {PngDataURL(3000), 2047, base + ": 大小超过 1 KB"},
      {"data:image/jpeg;base64,/9j/4AAQ", 0, base},
      {"DATA:image/png;base64," + PngDataURL(10).substr(22), 0, base},
      {"data:image/png;base64,abc", 0, base + ": base64 解码失败"},
      {"data:image/png;base64,ab=c", 0, base + ": base64 解码失败"},
      {"data:image/png;base64,iVBORw0KGgo", 0, base + ": base64 解码失败"},  // unpadded
      {"data:image/png;base64,aGVsbG8gd29ybGQ=", 0, base + ": 内容不是 PNG"},
      {"data:image/png;base64,iVBORw==", 0, base + ": 内容不是 PNG"},  // too short
      {not_png, kMaxSignatureBytes, base + ": 内容不是 PNG"},
  };
  for (const Case& c : cases) {
    bool is_kind = false;
    std::string got = ErrorText([&] { ValidatePNGDataURL(c.text, c.max); }, &is_kind);
    if (c.want.empty()) {
      EXPECT_EQ(got, "<no error>") << c.text.substr(0, 40);
    } else {
      EXPECT_EQ(got, c.want) << c.text.substr(0, 40);
      EXPECT_TRUE(is_kind) << c.text.substr(0, 40);
    }
  }
}

TEST(ValidatePNGDataURL, IgnoresLineBreaksInsideTheBase64) {
  std::string url = PngDataURL(100);
  // Both positions lie beyond the 22-character prefix, so the breaks land in the base64 part.
  url.insert(30, "\r\n");
  url.insert(60, "\n");
  EXPECT_NO_THROW(ValidateSignature(url));
  EXPECT_EQ(DecodePNGDataURL(url).size(), 100u);
}

TEST(DecodePNGDataURL, ReturnsTheBytesAndRefusesEmpty) {
  std::string bytes = DecodePNGDataURL(PngDataURL(700000));  // no size limit here
  EXPECT_EQ(bytes.size(), 700000u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  bool is_kind = false;
  // Empty text passes validation but cannot be decoded, so a caller of DecodePNGDataURL has to
  // deal with an absent signature first.
  EXPECT_EQ(ErrorText([] { DecodePNGDataURL(""); }, &is_kind), "签名必须是 PNG 格式的 data URL");
  EXPECT_TRUE(is_kind);
  EXPECT_NO_THROW(ValidateSignature(""));
}

TEST(SignatureValidity, NinetyDaysExactly) {
  Time signed_at = std::chrono::system_clock::from_time_t(1709600000);
  Time expiry = signed_at + hours(24 * 90);
  // The end is exclusive: valid one second before the expiry, invalid at that very instant. Empty
  // text or a missing signing time is invalid at any age.
  EXPECT_TRUE(SignatureValid("sig", signed_at, expiry - seconds(1)));
  EXPECT_FALSE(SignatureValid("sig", signed_at, expiry));
  EXPECT_FALSE(SignatureValid("", signed_at, signed_at));
  EXPECT_FALSE(SignatureValid("sig", std::nullopt, signed_at));
  EXPECT_EQ(SignatureExpiresAt(signed_at), expiry);
  EXPECT_EQ(SignatureExpiresAt(std::nullopt), std::nullopt);
}

TEST(NormalizeBaseURL, Cases) {
  // "/api/v1" is exactly as long as the suffix and must shrink to nothing, which checks the
  // boundary of the length test.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  https://review.example.com/api/v1/  ", "https://review.example.com"},
      {"https://review.example.com///", "https://review.example.com"},
      {"https://a/api/v1/api/v1", "https://a/api/v1"},
      {"https://a/api/v1//", "https://a"},
      {"https://a//api/v1", "https://a"},
      {"/api/v1", ""},
      {"https://a/API/V1", "https://a/API/V1"},
      {"https://a/x/api/v2", "https://a/x/api/v2"},
      {"\u3000https://a\u3000", "https://a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBaseURL(c.in), c.want) << c.in;
}

TEST(TextHelpers, FirstNonEmptyAndTrim) {
  // Arguments are trimmed before they are tested, and the trimmed form is returned, so a blank
  // string counts as empty.
  EXPECT_EQ(FirstNonEmpty("", "  ", " 张三 ", "admin"), "张三");
  EXPECT_EQ(FirstNonEmpty(std::string(" "), std::string("\u3000")), "");
  EXPECT_EQ(FirstNonEmpty(), "");
  EXPECT_EQ(TrimSpace("\u00a0\t a b \u3000\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80"), "\xe3\x80");  // a cut sequence is not white space
}

TEST(TextHelpers, RuneCountCountsCharacters) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("ab"), 2u);
  // Four characters of three bytes each: 12 bytes count as 4.
  EXPECT_EQ(RuneCount("资产名称"), 4u);
  EXPECT_EQ(RuneCount("a😀b"), 3u);
  EXPECT_EQ(RuneCount("\xe3\x80x"), 3u);  // each byte of a cut sequence counts once
}

TEST(TextHelpers, Quote) {
  EXPECT_EQ(Quote("SQLite"), "\"SQLite\"");
  // Quotes, backslashes and newlines get a backslash escape; other control bytes and bytes that
  // are not valid UTF-8 become \xNN, while readable text stays as it is.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("数据"), "\"数据\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Identifiers, ParseFormatAndAtoui) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(FormatUint(0), "0");
  EXPECT_EQ(FormatUint(kMax), "18446744073709551615");
  EXPECT_EQ(ParseUint("18446744073709551615"), kMax);
  EXPECT_EQ(ParseUint("007"), 7u);
  // The last entry is one above the largest 64-bit value and must throw, not wrap round to 0.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "0x10", "12a", "18446744073709551616"}) {
    EXPECT_THROW(ParseUint(bad), Error) << bad;
  }
  // Atoui does not throw: malformed text gives 0, even after leading digits as in "12a", and a
  // number that is too large stops at the maximum.
  struct {
    const char* in;
    uint64_t want;
  } cases[] = {{"42", 42},
               {"12a", 0},
               {"-1", 0},
               {"", 0},
               {"99999999999999999999", kMax},
               {"18446744073709551616", kMax},
               {"1e3", 0}};
  for (const auto& c : cases) EXPECT_EQ(Atoui(c.in), c.want) << c.in;
}

// A file name in a path segment and in a query component: the two keep different
// punctuation, and only the query turns a space into "+".
TEST(EscapeTest, PathSegmentAndQueryComponent) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"报告.PDF", "%E6%8A%A5%E5%91%8A.PDF", "%E6%8A%A5%E5%91%8A.PDF"},
      {"a b+c", "a%20b+c", "a+b%2Bc"},
      {"x:y=z@w$&~_-", "x:y=z@w$&~_-", "x%3Ay%3Dz%40w%24%26~_-"},
      {"bell\x07\"/", "bell%07%22%2F", "bell%07%22%2F"},
  };
  // Both functions escape "/", so a file name cannot add a path segment of its own.
  for (const auto& [in, path, query] : cases) {
    EXPECT_EQ(PathEscape(in), path) << in;
    EXPECT_EQ(QueryEscape(in), query) << in;
  }
}

}  // namespace
}  // namespace tamrel::utils
