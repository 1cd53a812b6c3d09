/*
 * Fixes the exact behaviour of the padded, URL, raw and hexadecimal codecs. Tables of known pairs
 * are run in both directions, and lists of bad strings must each make the decoder throw Error. The
 * tests share no state.
 */
#include "platform/crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::crypto {
namespace {

TEST(Base64, KnownVectorsInBothAlphabets) {
  struct Case {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01\x80", 3), "AAGA", "AAGA"},
  };
  // The vectors cover each tail length: "f" leaves one byte over and ends in "==", "fo" leaves two
  // and ends in "=", "foo" leaves none.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url);
    EXPECT_EQ(Base64Decode(c.std), c.bytes) << c.std;
    EXPECT_EQ(Base64UrlDecode(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, RefusesWhatTheFormDoesNotAllow) {
  // "Zg=a" has data after the padding, and "-_-_" belongs to the other alphabet.
  for (const char* bad :
       {"Zg", "Zg=", "Zm9vY", "Zg=a", "Z===", "====", "-_-_", "Zm9v\n", "Zm 9v", "Zm9vYg=\xff"}) {
    EXPECT_THROW(Base64Decode(bad), Error) << bad;
  }
  // The URL form is unpadded and has its own two characters.
  for (const char* bad : {"Zg==", "Zm8=", "+/+/", "Z", "Zm9vY", "Zm9v.", "Zm9v\n"}) {
    EXPECT_THROW(Base64UrlDecode(bad), Error) << bad;
  }
}

TEST(Base64, RawFormIsUnpaddedAndCanonicalOnly) {
  EXPECT_EQ(Base64RawEncode("fo"), "Zm8");
  EXPECT_EQ(Base64RawDecode("Zm8"), "fo");
  // Raw means unpadded only; the alphabet stays the standard one with + and /.
  EXPECT_EQ(Base64RawDecode("+/+/"), "\xfb\xff\xbf");
  // "Zm9" and "Zm8" differ only in bits no byte uses: only the zero-bit spelling counts.
  for (const char* bad : {"Zm9", "Zh", "Zm8=", "Zg==", "Z", "-_-_", "Zm8\n"}) {
    EXPECT_THROW(Base64RawDecode(bad), Error) << bad;
  }
}

TEST(Hex, RoundTripsAndRefusesBadText) {
  std::string all;
  // Appending byte by byte keeps the zero byte, which a C string would end at.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex), all);
  // Decoding takes either case, while encoding writes lower case.
  EXPECT_EQ(HexDecode("DEADbeef"), "\xde\xad\xbe\xef");
  for (const char* bad : {"0", "abc", "0g", " 00", "0x00"}) {
    EXPECT_THROW(HexDecode(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace tamrel::crypto
