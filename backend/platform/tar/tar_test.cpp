/*
 * Checks the tar Writer and Reader against each other, against the system's GNU tar in both
 * directions, and against archives damaged on purpose. WriteTar builds an archive in memory and
 * WriteTarGz wraps it in gzip; on the way back a gzip::Reader sits between the bytes and the tar
 * Reader, so both layers work as streams. The damage cases address 512-byte blocks by fixed
 * position in what Writer emits, so a change in its layout, such as when it adds a PAX header,
 * shifts their offsets.
 */
#include "platform/tar/tar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/error.hpp"
#include "platform/gzip/gzip.hpp"
#include "platform/tar/block.hpp"
#include "platform/testing/shell.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::tar {
namespace {

using tamrel::testing::ReadFile;
using tamrel::testing::RunCommand;
using tamrel::testing::ShellQuote;
using tamrel::testing::TempDir;
using tamrel::testing::WriteFile;

struct File {
  std::string name, content;
};

constexpr int64_t kTime = 1765800000;  // 2025-12-15 UTC

// Tests walk this list in step with the archive, so its order matters. The content sizes 0, 512
// and 513 sit on the block edges: no content block, one full block without padding, and two blocks
// of which the second holds a single byte.
const std::vector<File>& Sample() {
  static const std::vector<File> files = {
      {"db/tamrel.db", "SQLite format 3"},
      {"data/uploads/empty.bin", ""},
      {"data/uploads/" + std::string(87, 'n'), std::string(512, 'b')},  // exactly 100 bytes
      {"data/uploads/" + std::string(88, 'n'), std::string(513, 'c')},  // 101 bytes: PAX
      {"data/documents/研发项目/立项报告.docx", "文档内容"},
      {"manifest.json", "{}"},
  };
  return files;
}

std::string WriteTar(const std::vector<File>& files) {
  io::StringWriter out;
  Writer w(out);
  for (const auto& f : files) {
    w.BeginFile(f.name, f.content.size(), kTime);
    // In two pieces, so that entries need not arrive whole.
    w.Write(std::string_view(f.content).substr(0, f.content.size() / 2));
    // The second piece takes the odd byte: 513 bytes go as 256 and 257, and empty content as two
    // empty writes.
    w.Write(std::string_view(f.content).substr(f.content.size() / 2));
  }
  // Must come before out.str(): it pads the last entry and adds the end marker.
  w.Finish();
  return out.str();
}

std::string WriteTarGz(const std::vector<File>& files) {
  io::StringWriter out;
  gzip::Writer z(out);
  z.Write(WriteTar(files));
  z.Finish();
  return out.str();
}

std::vector<Entry> ReadAll(io::Reader& in, std::map<std::string, std::string>* contents = nullptr) {
  Reader r(in);
  std::vector<Entry> entries;
  while (auto e = r.Next()) {
    std::string data(e->size, '\0');
    // Read only half of every other entry: Next must skip the rest.
    size_t want = entries.size() % 2 == 0 ? data.size() : data.size() / 2;
    // Cutting the string to the count ReadFull returns makes a short read show up as short
    // content, not as trailing NUL bytes.
    data.resize(io::ReadFull(r, data.data(), want));
    // Half-read entries stay out of the map, so a name missing there may only have been at an odd
    // position. An empty entry is recorded at either position, since half of 0 is its full size.
    if (contents != nullptr && want == e->size) (*contents)[e->name] = data;
    entries.push_back(*e);
  }
  return entries;
}

TEST(Tar, RoundTripsNamesContentAndHeaders) {
  std::string z = WriteTarGz(Sample());
  io::ViewReader in(z);
  gzip::Reader gz(in);
  Reader r(gz);
  for (const auto& f : Sample()) {
    auto e = r.Next();
    ASSERT_TRUE(e) << f.name;
    EXPECT_EQ(e->name, f.name);
    EXPECT_EQ(e->type, EntryType::kRegular);
    EXPECT_EQ(e->mode, 0600u);
    EXPECT_EQ(e->mtime, kTime);
    // Asks for one byte more than the entry has: the read must stop at the entry's end and not run
    // into the padding or the next header.
    std::string data(e->size + 1, '\0');
    data.resize(io::ReadFull(r, data.data(), data.size()));
    EXPECT_EQ(data, f.content) << f.name;
  }
  EXPECT_FALSE(r.Next());
  // Asking again after the end must give the end again.
  EXPECT_FALSE(r.Next());
}

TEST(Tar, PaxOnlyWhereUstarCannotHoldTheName) {
  std::string t = WriteTar({{std::string(100, 'a'), "x"}});
  // The first block of the archive is either the entry's own header ('0') or the PAX header put
  // before it ('x'), so this one byte tells whether PAX was used.
  EXPECT_EQ(t[block::kTypeflag], '0');
  t = WriteTar({{std::string(101, 'a'), "x"}});
  EXPECT_EQ(t[block::kTypeflag], 'x');
  // Far below 100 bytes, but not ASCII, which calls for a PAX record just as excess length does.
  t = WriteTar({{"中.txt", "x"}});
  EXPECT_EQ(t[block::kTypeflag], 'x');
}

TEST(Tar, GnuTarListsAndExtractsWhatWeWrite) {
  TempDir dir;
  WriteFile(dir / "a.tar.gz", WriteTarGz(Sample()));
  // The UTF-8 locale makes tar print the Chinese names unescaped, and TZ=UTC fixes the date shown
  // for kTime. With 2>&1 a warning from tar lands among the lines and fails the checks below.
  auto r = RunCommand("LC_ALL=C.UTF-8 TZ=UTC tar -tzvf " + ShellQuote(dir / "a.tar.gz") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  for (const auto& f : Sample()) {
    ASSERT_TRUE(std::getline(lines, line)) << f.name;
    EXPECT_TRUE(line.starts_with("-rw------- 0/0")) << line;
    EXPECT_NE(line.find(" " + std::to_string(f.content.size()) + " 2025-12-15 "), std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(" " + f.name)) << line;
  }
  // One line per entry and no more: tar must take the PAX headers as part of the entries they
  // describe, not list them as files.
  EXPECT_FALSE(std::getline(lines, line)) << line;

  std::filesystem::create_directory(dir / "x");
  r = RunCommand("LC_ALL=C.UTF-8 tar -xzf " + ShellQuote(dir / "a.tar.gz") + " -C " +
                 ShellQuote(dir / "x") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto& f : Sample()) EXPECT_EQ(ReadFile(dir / ("x/" + f.name)), f.content) << f.name;
}

TEST(Tar, ReadsArchivesMadeByGnuTar) {
  TempDir dir;
  std::filesystem::create_directories(dir / "src/目录/sub");
  // With "/f.bin" the path has 60 + 1 + 60 + 6 = 127 bytes, too long for the 100-byte name field
  // alone. Its slashes let ustar split it.
  std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(dir / ("src/" + long_dir));
  WriteFile(dir / "src/a.txt", "alpha");
  WriteFile(dir / "src/目录/报告.txt", "中文内容");
  WriteFile(dir / ("src/" + long_dir + "/f.bin"), std::string(1500, 'z'));
  std::filesystem::create_symlink("a.txt", dir / "src/link");
  // ustar holds names up to 255 bytes split at a "/", so every format gets the long path.
  for (const char* format : {"gnu", "pax", "ustar"}) {
    std::string out = dir / (std::string(format) + ".tgz");
    auto r = RunCommand(std::string("cd ") + ShellQuote(dir / "src") +
                        " && LC_ALL=C.UTF-8 tar --format=" + format + " --sort=name -czf " +
                        ShellQuote(out) + " a.txt link 目录 " + long_dir + " 2>&1");
    ASSERT_EQ(r.status, 0) << format << ": " << r.out;
    std::string z = ReadFile(out);
    io::ViewReader in(z);
    gzip::Reader gz(in);
    Reader reader(gz);
    std::map<std::string, EntryType> types;
    std::map<std::string, std::string> contents;
    while (auto e = reader.Next()) {
      types[e->name] = e->type;
      if (e->type == EntryType::kSymlink) {
        EXPECT_EQ(e->link_name, "a.txt");
      }
      std::string data(e->size, '\0');
      // A directory or symlink has no content, so this reads nothing for it and records an empty
      // string.
      data.resize(io::ReadFull(reader, data.data(), data.size()));
      contents[e->name] = data;
    }
    EXPECT_EQ(types["a.txt"], EntryType::kRegular) << format;
    EXPECT_EQ(types["link"], EntryType::kSymlink) << format;
    // GNU tar stores a directory's name with a trailing slash, and the Reader hands it on
    // unchanged.
    EXPECT_EQ(types["目录/"], EntryType::kDirectory) << format;
    EXPECT_EQ(contents["a.txt"], "alpha") << format;
    EXPECT_EQ(contents["目录/报告.txt"], "中文内容") << format;
    EXPECT_EQ(contents[long_dir + "/f.bin"], std::string(1500, 'z')) << format;
  }
}

// Recomputes the checksum of the header block starting at byte `at`. Call it after the edit, since
// the sum covers the edited bytes.
void FixChecksum(std::string& t, size_t at) {
  std::memset(t.data() + at + block::kChecksum.offset, ' ', block::kChecksum.length);
  auto sum = block::Checksum(reinterpret_cast<const unsigned char*>(t.data() + at));
  std::string s = fmt::format("{:06o}", sum);
  // Copies six octal digits and the string's NUL; the eighth byte keeps the space set by memset,
  // which gives the same layout as the Writer's.
  std::memcpy(t.data() + at + block::kChecksum.offset, s.c_str(), 7);
}

TEST(Tar, RefusesDamagedArchivesCleanly) {
  std::string t = WriteTar({{"a.txt", std::string(700, 'a')}, {std::string(120, 'p'), "long"}});
  // Blocks: 0 header a.txt, 1-2 content, 3 PAX header, 4 PAX records, 5 header, 6 content.
  auto edit = [&](size_t pos, std::string_view bytes, std::optional<size_t> fix = std::nullopt) {
    std::string d = t;
    d.replace(pos, bytes.size(), bytes);
    // Without a corrected checksum a changed header would be refused for its checksum, and the
    // check the case is about would never be reached. The PAX records in block 4 need no fix: a
    // header's checksum covers only its own block.
    if (fix) FixChecksum(d, *fix);
    return d;
  };
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"checksum", edit(3, "X"), "tar: header checksum mismatch at offset 0"},
      {"size not octal", edit(block::kFileSize.offset, "00000000079", 0),
       "tar: invalid size field"},
      {"unknown magic", edit(block::kMagic.offset, "uxtar", 0), "tar: unknown header format"},
      {"cut inside content", t.substr(0, 900), "tar: archive is truncated"},
      {"cut inside a header", t.substr(0, 3 * 512 + 100), "tar: archive is truncated"},
      {"PAX length wrong", edit(4 * 512, "99", std::nullopt), "tar: malformed PAX record"},
      {"PAX record without =",
       [&] {
         std::string d = t;
         // The search starts at block 4, where the records lie; eq + 4 is then the "=" after
         // "path".
         size_t eq = d.find("path=", 4 * 512);
         d[eq + 4] = ':';
         return d;
       }(),
       "tar: malformed PAX record"},
      // -2^63 seconds: refused rather than negated past the range of a signed time.
      {"PAX mtime out of range",
       [&] {
         std::string d = t;
         const size_t at = 4 * 512;
         // The record's own length prefix, here 130: three digits plus " path=", 120 bytes of name
         // and a newline.
         const size_t len = std::stoul(d.substr(at, d.find(' ', at) - at));
         std::string rec = std::to_string(len) + " mtime=-9223372036854775808.";
         // Zeros after the decimal point fill the record to its old length, 31 + 98 + 1 = 130
         // bytes, so the size in the PAX header in block 3 still holds and only the value is at
         // fault.
         rec += std::string(len - rec.size() - 1, '0') + "\n";
         d.replace(at, len, rec);
         return d;
       }(),
       "tar: PAX mtime out of range"},
      {"ends after the PAX header", t.substr(0, 5 * 512) + std::string(1024, '\0'),
       "archive ends after an extended header"},
      {"data after one zero block",
       t.substr(0, 3 * 512) + std::string(512, '\0') + t.substr(0, 512),
       "zero block followed by data"},
  };
  for (const auto& c : cases) {
    io::ViewReader in(c.data);
    // Stays empty when nothing is thrown, so an archive that is accepted fails the check below as
    // well.
    std::string err;
    try {
      ReadAll(in);
    } catch (const Error& e) {
      err = e.what();
    }
    EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
  }
  // Cut exactly between entries: the entries read so far are all there is.
  std::string cut = t.substr(0, 3 * 512);
  io::ViewReader in(cut);
  std::map<std::string, std::string> contents;
  EXPECT_EQ(ReadAll(in, &contents).size(), 1u);
}

TEST(Tar, EndOfArchiveReadsTheStreamBelowToItsEnd) {
  // With record padding after the end marker (as GNU tar writes), gzip's checksum lies
  // well past the marker: damage there shows only if the reader goes on to the end.
  io::StringWriter out;
  gzip::Writer gzw(out);
  gzw.Write(WriteTar(Sample()) + std::string(64 * 1024, '\0'));
  gzw.Finish();
  std::string z = out.str();
  // A gzip stream ends in a four-byte CRC-32 and a four-byte length, so the sixth byte from the
  // end belongs to the CRC. The compressed data itself stays intact.
  z[z.size() - 6] ^= 1;
  io::ViewReader in(z);
  gzip::Reader gz(in);
  try {
    ReadAll(gz);
    FAIL() << "damaged gzip checksum went unnoticed";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("gzip: data is damaged"), std::string::npos) << e.what();
  }
}

TEST(Tar, WriterKeepsEntriesToTheirDeclaredSize) {
  io::StringWriter out;
  Writer w(out);
  w.BeginFile("a", 3, kTime);
  // The refused write must leave the count alone: all 3 bytes are still due, so the "ab" that
  // follows is accepted.
  EXPECT_THROW(w.Write("abcd"), Error);
  w.Write("ab");
  EXPECT_THROW(w.BeginFile("b", 0, kTime), Error);  // "a" is one byte short
  // A new Writer is needed here, because w still has "a" open and would fail on that before
  // looking at the name.
  EXPECT_THROW(Writer(out).BeginFile("", 0, kTime), Error);
}

}  // namespace
}  // namespace tamrel::tar
