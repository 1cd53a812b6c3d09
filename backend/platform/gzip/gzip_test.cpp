/*
 * Checks the streams by round trips in memory, against the gzip tool, and with input that must be
 * refused. Compress and Decompress work in small pieces, so the state kept between calls is tested
 * too.
 */
#include "platform/gzip/gzip.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/error.hpp"
#include "platform/testing/shell.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::gzip {
namespace {

// Mixes repeated lines with changing numbers, so the data is compressible but not uniform. The
// sequence is the same on every run, and the last line is cut to give exactly n bytes.
std::string Sample(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += (x >> 16) % 3 == 0 ? std::to_string(x) : "line of text\n";
  }
  s.resize(n);
  return s;
}

// Empty data causes no Write at all; Finish alone must then produce a valid member.
std::string Compress(std::string_view data, size_t piece = 4099) {
  io::StringWriter out;
  Writer w(out);
  for (size_t i = 0; i < data.size(); i += piece) w.Write(data.substr(i, piece));
  w.Finish();
  return out.str();
}

std::string Decompress(std::string_view data, size_t piece = 1000) {
  io::ViewReader in(data);
  Reader r(in);
  std::string out, buf(piece, '\0');
  while (size_t k = r.Read(buf.data(), buf.size())) out.append(buf, 0, k);
  return out;
}

std::string ErrorOf(std::string_view data) {
  try {
    Decompress(data);
  } catch (const Error& e) {
    return e.what();
  }
  // An empty result means no error, which fails the search for the expected message.
  return "";
}

TEST(Gzip, RoundTripsAndTheGzipToolAgrees) {
  tamrel::testing::TempDir dir;
  // The largest size takes 74 Write calls of up to 4099 bytes and at least 300 reads.
  for (size_t n : {size_t{0}, size_t{1}, size_t{300000}}) {
    std::string data = Sample(n);
    std::string z = Compress(data);
    EXPECT_EQ(Decompress(z), data) << n;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // gzip opens it.
    std::ofstream(dir / "x.gz", std::ios::binary) << z;
    auto r = tamrel::testing::RunCommand("gzip -dc " + dir / "x.gz");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, data) << n;
  }
}

TEST(Gzip, HeaderCarriesNoFileNameCommentOrTime) {
  std::string z = Compress("hello");
  ASSERT_GE(z.size(), 10u);
  // The two gzip magic bytes, then 8 for the deflate method.
  EXPECT_EQ(z.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(z[3], 0) << "flags: no name, comment or extra field";
  EXPECT_EQ(z.substr(4, 4), std::string(4, '\0')) << "no modification time";
}

TEST(Gzip, ReadsConcatenatedMembersAsOneStream) {
  EXPECT_EQ(Decompress(Compress("first ") + Compress("second")), "first second");
}

// The trailer is eight bytes, CRC first and then length. Cutting three bytes leaves it incomplete,
// and the byte sixth from the end lies in the CRC. Bytes after a member are read as a new header,
// so "junk" counts as damage and not as truncation.
TEST(Gzip, DamagedCutOrForeignDataIsRefused) {
  std::string z = Compress(Sample(100000));
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"cut", z.substr(0, z.size() / 2), "gzip: stream is truncated"},
      {"trailer cut", z.substr(0, z.size() - 3), "gzip: stream is truncated"},
      {"crc changed",
       [&] {
         auto d = z;
         d[d.size() - 6] ^= 1;
         return d;
       }(),
       "gzip: data is damaged"},
      {"not gzip", "plain text, not compressed", "gzip: data is damaged"},
      {"empty", "", "gzip: stream is truncated"},
      {"garbage after the member", z + "junk", "gzip: data is damaged"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ErrorOf(c.data).find(c.error), std::string::npos)
        << c.what << ": " << ErrorOf(c.data);
  }
}

}  // namespace
}  // namespace tamrel::gzip
