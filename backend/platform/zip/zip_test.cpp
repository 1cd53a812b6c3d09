#include "platform/zip/zip.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/zip/zip_testing.hpp"

namespace tamrel::zip {
namespace {

using testing::Build;
using testing::Deflated;
using testing::RawEntry;
using testing::RunCommand;
using testing::Stored;
using testing::ZeroBomb;

class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    char tmpl[] = "/tmp/tamrel-zip-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary) << data;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string KindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    if (errors::Is(e, kErrEntryTooLarge)) return "entry";
    if (errors::Is(e, kErrArchiveTooLarge)) return "total";
    if (errors::Is(e, kErrTooManyEntries)) return "entries";
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST(ZipWriter, EntriesInOrderWithMethodAndTime) {
  std::time_t when = 1715000000;  // some second in May 2024
  Writer w;
  w.Add({"z/first.xml", std::string(5000, 'a') + "<end/>", Method::kDeflate, std::nullopt});
  w.Add({"a/second.bin", std::string("\0\1\2", 3), Method::kStore, when});
  w.Add({"名字.txt", "", Method::kDeflate, std::nullopt});
  std::string zip = w.Finish();

  // Our own reader.
  Archive a = Archive::Open(zip);
  ASSERT_EQ(a.EntryCount(), 3u);
  EXPECT_EQ(a.EntryName(0), "z/first.xml");
  EXPECT_EQ(a.EntryName(2), "名字.txt");
  EXPECT_EQ(a.Read(*a.Find("a/second.bin"), 100), std::string("\0\1\2", 3));
  EXPECT_FALSE(a.Find("missing").has_value());

  // Python's zipfile, which knows nothing of libzip.
  TempFile f(zip);
  std::tm local{};
  localtime_r(&when, &local);
  auto r = RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, len(z.read(i)))' " +
      f.path());
  ASSERT_EQ(r.status, 0);
  std::string second = fmt::format("a/second.bin 0 ({}, {}, {}, {}, {}, {}) 3\n", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                   local.tm_sec / 2 * 2);
  EXPECT_EQ(r.out, "z/first.xml 8 (1980, 0, 0, 0, 0, 0) 5006\n" + second +
                       "名字.txt 8 (1980, 0, 0, 0, 0, 0) 0\n");
}

// What a rewrite carries over: Stat reads method, time, system and mode back, and
// Python sees the Unix mode the writer was given.
TEST(ZipWriter, SystemAndModeRoundTrip) {
  std::time_t when = 1715000000;
  Writer w;
  WriteEntry unix_entry{"bin/run.sh", "#!/bin/sh\n", Method::kStore, when};
  unix_entry.opsys = 3;
  unix_entry.external_attributes = 0100750u << 16;
  w.Add(std::move(unix_entry));
  w.Add({"plain.txt", "x", Method::kDeflate, when});
  std::string zip = w.Finish();

  Archive a = Archive::Open(zip);
  Archive::EntryInfo first = a.Stat(0), second = a.Stat(1);
  EXPECT_EQ(first.name, "bin/run.sh");
  EXPECT_EQ(first.method, 0);
  EXPECT_EQ(first.opsys, 3);
  EXPECT_EQ(first.external_attributes, 0100750u << 16);
  EXPECT_EQ(first.modified, when / 2 * 2);
  EXPECT_EQ(second.method, 8);
  EXPECT_EQ(second.opsys, 0);
  EXPECT_EQ(second.external_attributes, 0u);

  TempFile f(zip);
  auto r = RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
      "  print(i.create_system, oct(i.external_attr >> 16))' " +
      f.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "3 0o100750\n0 0o0\n");
}

TEST(ZipWriter, EmptyArchiveAndDuplicateName) {
  std::string empty = Writer().Finish();
  EXPECT_EQ(Archive::Open(empty).EntryCount(), 0u);

  Writer w;
  w.Add({"a", "1"});
  EXPECT_THROW(w.Add({"a", "2"}), Error);
}

TEST(ZipReader, ReadAllAndLimits) {
  std::string zip = Build({Stored("a.txt", "hello"), Deflated("b/c.xml", std::string(1000, 'x')),
                           Stored("a.txt", "again")});
  auto all = ReadAll(zip);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["a.txt"], "again");  // the later of two equal names
  EXPECT_EQ(all["b/c.xml"], std::string(1000, 'x'));

  struct Case {
    ReadLimits limits;
    const char* kind;
  };
  const Case cases[] = {
      {{1000, 2005, 3}, "none"},
      {{999, 1 << 20, 3}, "entry"},     // the deflated entry is 1000 bytes
      {{1000, 1010, 3}, "none"},        // 5 + 1000 + 5
      {{1000, 1009, 3}, "total"},
      {{1000, 1 << 20, 2}, "entries"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf([&] { ReadAll(zip, c.limits); }), c.kind)
        << c.limits.max_entry_size << "/" << c.limits.max_total_size << "/" << c.limits.max_entries;
  }
}

// The archive reads its bytes long after Open returns: a temporary string is refused.
template <class T>
constexpr bool kOpensOver = requires(T&& bytes) { Archive::Open(std::forward<T>(bytes)); };
static_assert(kOpensOver<const std::string&> && kOpensOver<std::string_view>);
static_assert(!kOpensOver<std::string>);

// The message of an entry past the limit repeats a long name only in part.
TEST(ZipReader, TooLargeEntryNamesAreCutInMessages) {
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "明";
  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"a.xml", "a.xml"}, {long_name, long_name.substr(0, 600) + "..."}}) {
    const std::string zip = Build({Stored(name, std::string(100, 'x'))});
    Archive a = Archive::Open(zip);
    try {
      a.Read(0, 10);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrEntryTooLarge));
      EXPECT_EQ(e.message(), "zip entry \"" + shown + "\" unpacks to more than 10 bytes");
    }
  }
}

// The pieces of an entry are its content; the limit and a writer that stops the copy
// leave the archive usable for the next entry.
TEST(ZipReader, CopyHandsTheEntryOverInPieces) {
  const std::string big(200000, 'x');
  const std::string zip = Build({Deflated("big", big), Stored("small", "hello")});
  Archive a = Archive::Open(zip);
  struct Pieces : io::Writer {
    std::string joined;
    size_t count = 0;
    void Write(std::string_view p) override {
      EXPECT_LE(p.size(), size_t{64} << 10);
      joined += p;
      ++count;
    }
  } pieces;
  a.Copy(0, big.size(), pieces);
  EXPECT_EQ(pieces.joined, big);
  EXPECT_GE(pieces.count, 4u);

  Pieces short_of_it;
  EXPECT_EQ(KindOf([&] { a.Copy(0, big.size() - 1, short_of_it); }), "entry");
  struct Stop : io::Writer {
    void Write(std::string_view) override { throw std::runtime_error("stop"); }
  } stop;
  EXPECT_THROW(a.Copy(0, big.size(), stop), std::runtime_error);
  EXPECT_EQ(a.Read(1, 100), "hello");
  EXPECT_EQ(a.Read(0, big.size()), big);
}

// An entry written in pieces goes out while it is written, through small buffers; with
// whole entries before and after it the archive reads back entry for entry, its CRC and
// sizes taken from the data descriptor and the central directory.
TEST(ZipStreamWriter, AnEntryGoesOutWhileItIsWritten) {
  struct Sink : io::Writer {
    std::string bytes;
    size_t largest = 0;
    void Write(std::string_view p) override {
      bytes += p;
      largest = std::max(largest, p.size());
    }
  } sink;
  std::string text;
  for (int i = 0; text.size() < (size_t{4} << 20); ++i) text += "<row r=\"" + std::to_string(i * 7919 % 100003) + "\"/>";

  StreamWriter w(sink);
  w.Add({"first", "hello", Method::kDeflate, std::nullopt});
  const size_t before = sink.bytes.size();
  io::Writer& e = w.Begin("表/sheet.xml");
  for (size_t at = 0; at < text.size(); at += 1000) e.Write(std::string_view(text).substr(at, 1000));
  // Most of it has gone out before the entry ends.
  EXPECT_GT(sink.bytes.size() - before, 100u << 10);
  EXPECT_THROW(w.Begin("other"), Error);
  EXPECT_THROW(w.Finish(), Error);
  w.End();
  EXPECT_THROW(w.Add({"表/sheet.xml", "x", Method::kStore, std::nullopt}), Error);
  io::Writer& stored = w.Begin("stored", Method::kStore);
  stored.Write("ab");
  stored.Write("c");
  w.End();
  w.Add({"last", "x", Method::kStore, std::nullopt});
  w.Finish();
  EXPECT_EQ(w.written(), sink.bytes.size());
  EXPECT_LE(sink.largest, size_t{64} << 10);

  const std::string zip = sink.bytes;
  Archive a = Archive::Open(zip);
  ASSERT_EQ(a.EntryCount(), 4u);
  EXPECT_EQ(a.EntryName(1), "表/sheet.xml");
  EXPECT_EQ(a.Read(0, 100), "hello");
  EXPECT_EQ(a.Read(1, text.size()), text);
  EXPECT_EQ(a.Read(2, 100), "abc");
  EXPECT_EQ(a.Read(3, 100), "x");
  EXPECT_EQ(a.Stat(1).method, 8);
  EXPECT_EQ(a.Stat(2).method, 0);
}

TEST(ZipReader, BadInputIsAnError) {
  for (std::string bad : {std::string(), std::string("not a zip at all, just some text")}) {
    try {
      Archive::Open(bad);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Not a zip archive");
    }
  }

  RawEntry e = Stored("x", "payload");
  e.crc ^= 1;
  std::string zip = Build({e});
  EXPECT_EQ(KindOf([&] { ReadAll(zip); }), "other: CRC error");
}

// A few megabytes that unpack to almost 4 GiB: refused once the limit is passed, whatever
// size the headers declare, and memory stays near the limit.
TEST(ZipReader, BombIsRefusedWithBoundedMemory) {
  for (std::optional<uint32_t> declared : {std::optional<uint32_t>{}, std::optional<uint32_t>{100}}) {
    std::string zip = Build({Stored("ok", "1"), ZeroBomb("bomb", 4095, declared)});
    ASSERT_LT(zip.size(), 8u << 20);
    std::string kind = KindOf([&] { ReadAll(zip); });
    if (declared) {
      // libzip may stop at the declared size and then fail the CRC; either way no data.
      EXPECT_NE(kind, "none");
    } else {
      EXPECT_EQ(kind, "entry");
    }
  }
  EXPECT_LT(testing::PeakRssMib(), 700);
}

}  // namespace
}  // namespace tamrel::zip
