/*
 * Checks the backup file format and its naming rules from outside. The fixture gives a test its
 * own temporary folder, in which archives come from WriteArchive or, where contents and manifest
 * have to disagree, from Craft, which puts the tar and gzip layers together by hand. They are then
 * read through ReadArchive or ReadVerifiedArchive, and failures are compared as text, so the
 * wording of the messages is part of what is fixed here. The tests at the end need no files: they
 * pin the JSON layout, the name patterns and the list of folders taken from the configuration.
 */
#include "internal/backup/archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/config/config.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/gzip/gzip.hpp"
#include "platform/tar/entry_name.hpp"

namespace tamrel::backup {
namespace {
namespace fs = std::filesystem;

// Makes the parent folders first, so a test can name a nested path directly. The unnamed stream is
// closed at the end of its statement, so the bytes are in the file before the next step reads it.
void Put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// The digest in the form a manifest's sha256 field has, taken over the raw body, so crafted
// manifests and expected values come from the same place.
std::string Hex(const std::string& body) { return crypto::HexEncode(crypto::Sha256(body)); }

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("tamrel-archive-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an aborted run may have left under the same name; TearDown would not have run
    // for it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The `files` list stays empty because WriteArchive appends to it. The creation time is fixed so
  // that a test can look for its date in the listing of tar.
  Manifest NewManifest() {
    Manifest m;
    m.app_version = "v0.0.14";
    m.created_at = "2024-05-06T07:08:09Z";
    m.trigger = "manual";
    m.driver = m.dialect = "sqlite";
    m.migration_version = 131;
    return m;
  }

  // A backup of a database file and an uploads folder holding nested files, an empty
  // folder and a symbolic link (which is no part of a backup).
  std::vector<Entry> Sources() {
    // Built anew on every call: a test that loops calls this twice in one folder, and
    // create_symlink throws when the link is already there.
    fs::remove_all(dir_ / "src");
    Put(dir_ / "src/tamrel.db", "SQLite format 3\n");
    Put(dir_ / "src/uploads/b.txt", "bee\n");
    Put(dir_ / "src/uploads/a/z.pdf", "%PDF");
    Put(dir_ / "src/uploads/a/y.png", "png\n\n");
    fs::create_directories(dir_ / "src/uploads/empty");
    // The link points at a real file, so a writer that followed it would add an entry and break
    // the expected list.
    fs::create_symlink(dir_ / "src/tamrel.db", dir_ / "src/uploads/link");
    // The last source does not exist on purpose: it has to add no entry and cause no error.
    return {{(dir_ / "src/tamrel.db").string(), "db/tamrel.db"},
            {(dir_ / "src/uploads").string(), "data/uploads"},
            {(dir_ / "src/missing").string(), "data/reviews"}};
  }

  // An archive written by hand: the entries as given, then the manifest text when any.
  std::string Craft(const std::vector<std::pair<std::string, std::string>>& entries,
                    const std::string& manifest, bool cut = false) {
    // Goes around WriteArchive, which fills in the manifest itself, so that entries and manifest
    // can contradict each other.
    io::StringWriter raw;
    {
      gzip::Writer gz(raw);
      tar::Writer tw(gz);
      for (const auto& [name, body] : entries) {
        // A tar header stands in front of its data, so the size has to be known before the body is
        // written.
        tw.BeginFile(name, body.size(), 0);
        tw.Write(body);
      }
      // An empty text means no manifest entry at all, which is how the "no manifest" case is made.
      if (!manifest.empty()) {
        tw.BeginFile("manifest.json", manifest.size(), 0);
        tw.Write(manifest);
      }
      // The order matters: the tar end blocks must still pass through the compressor before it
      // writes its own trailer.
      tw.Finish();
      gz.Finish();
    }
    std::string bytes = raw.str();
    // Halves the compressed bytes, so the cut falls inside the gzip stream and not neatly between
    // two entries.
    if (cut) bytes.resize(bytes.size() / 2);
    // The counter gives each crafted file its own name, so a case table can build all its archives
    // before the first one is read.
    std::string path = (dir_ / ("crafted-" + std::to_string(++crafted_) + ".tar.gz")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Turns the outcome into text: "" when every check passed, otherwise the message. No visitor is
  // given, so the checks have to work without anyone reading the entries.
  std::string ErrorOf(const std::string& path, std::string_view pass = "") {
    try {
      ReadArchive(path, pass);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
  int crafted_ = 0;
};

TEST_F(ArchiveTest, WritesEntriesInOrderAndReadsThemBackVerified) {
  // The first round is plain, the second encrypted. Both write to the same path, so the second
  // also shows that an existing file is replaced.
  for (std::string pass : {"", "correct horse"}) {
    SCOPED_TRACE(pass);
    Manifest m = NewManifest();
    std::string path = (dir_ / "b.tar.gz").string();
    WriteArchive(path, Sources(), m, pass);
    // The sources keep their order and the files of a folder come sorted by relative path, so
    // a/y.png precedes a/z.pdf and b.txt. The empty folder, the link and the missing source leave
    // no trace.
    std::vector<std::string> want = {"db/tamrel.db", "data/uploads/a/y.png", "data/uploads/a/z.pdf",
                                     "data/uploads/b.txt"};
    ASSERT_EQ(m.files.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(m.files[i].path, want[i]);
    // Three letters and two line feeds make 5 bytes: the size counts the content as stored, line
    // ends included.
    EXPECT_EQ(m.files[1].size, 5);
    EXPECT_EQ(m.files[1].sha256, Hex("png\n\n"));

    std::vector<std::string> names;
    std::string db;
    Manifest got = ReadArchive(path, pass, [&](const std::string& name, io::Reader& r) {
      names.push_back(name);
      // Only the database entry is read here. The others are left untouched by the visitor and
      // must still be verified by the reader.
      if (name == "db/tamrel.db") {
        char buf[64];
        // The buffer is larger than the 16 bytes of the entry; the count ReadFull returns cuts the
        // string to what was really there.
        db.assign(buf, io::ReadFull(r, buf, sizeof buf));
      }
    });
    EXPECT_EQ(names, want);
    EXPECT_EQ(db, "SQLite format 3\n");
    // Comparing the encoded texts covers every field at once, the file list included.
    EXPECT_EQ(EncodeManifest(got), EncodeManifest(m));
    EXPECT_EQ(ErrorOf(path, pass), "");
  }
  // A plain backup read while a passphrase is configured is read normally.
  Manifest m = NewManifest();
  std::string plain = (dir_ / "plain.tar.gz").string();
  WriteArchive(plain, Sources(), m, "");
  EXPECT_EQ(ErrorOf(plain, "configured"), "");
}

TEST_F(ArchiveTest, TarToolListsPrivateFilesWithTheManifestLast) {
  // The archive must be readable with an ordinary tar program, but a machine without one is no
  // reason to fail.
  if (std::system("command -v tar >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
  Manifest m = NewManifest();
  std::string path = (dir_ / "b.tar.gz").string();
  WriteArchive(path, Sources(), m, "");
  FILE* p = ::popen(("tar -tzvf " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) lines.emplace_back(buf);
  ASSERT_EQ(::pclose(p), 0);
  // Four stored files and the manifest.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines.front().find("db/tamrel.db"), std::string::npos);
  EXPECT_NE(lines.back().find("manifest.json"), std::string::npos);
  // The date shown for the manifest entry comes from created_at, set in NewManifest.
  EXPECT_NE(lines.back().find("2024-05-06"), std::string::npos);
  // The first ten characters of a verbose line are type and permissions: a regular file that only
  // its owner may read and write.
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 10), "-rw-------") << l;
}

TEST_F(ArchiveTest, EncryptedAndForeignFilesFailBeforeTheirContentIsUsed) {
  Manifest m = NewManifest();
  std::string path = (dir_ / "b.tar.gz.age").string();
  WriteArchive(path, Sources(), m, "secret");
  EXPECT_EQ(ErrorOf(path),
            "backup is encrypted: set TAMREL_BACKUP_PASSPHRASE or backup.passphrase");
  try {
    // The text was compared above; here the error must also be recognisable by its kind, which
    // callers can test without looking at the message.
    ReadArchive(path, "");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrBackupEncrypted));
  }
  // rfind with position 0 is a prefix test. What follows the colon is the text of the underlying
  // cause and is left open.
  EXPECT_EQ(ErrorOf(path, "wrong").rfind("decrypt backup (wrong passphrase?): ", 0), 0u)
      << ErrorOf(path, "wrong");
  std::string junk = (dir_ / "junk").string();
  // Starts with the signature of a zip file, so it is neither encrypted nor gzip and has to fail
  // when the gzip layer is opened.
  Put(junk, "PK\x03\x04 not a backup");
  EXPECT_EQ(ErrorOf(junk).rfind("open gzip: ", 0), 0u) << ErrorOf(junk);
}

TEST_F(ArchiveTest, ReaderChecksInTheirOrder) {
  // Describes the given files truthfully, with real sizes and digests. A case therefore fails only
  // through the one thing it changes: the version, the tables or the entries put beside this
  // manifest.
  auto manifest = [](const std::vector<std::pair<std::string, std::string>>& files, int version = 1,
                     const std::string& tables = "") {
    Manifest m;
    m.format_version = version;
    for (const auto& [n, b] : files) m.files.push_back({n, int64_t(b.size()), Hex(b)});
    std::string text = EncodeManifest(m);
    // EncodeManifest leaves out an empty table list, so the tables go in as raw JSON just before
    // the "files" key.
    if (!tables.empty()) text.insert(text.find("\"files\""), "\"tables\": " + tables + ", ");
    return text;
  };
  std::vector<std::pair<std::string, std::string>> one = {{"db/tamrel.db", "data"}};
  // Bytes that do not compress, so that cutting the file in half cuts this entry.
  std::string noise;
  // A linear congruential generator gives the same bytes in every run. Only the top byte is used,
  // since the low bits of such a generator repeat after short periods.
  for (uint32_t x = 1; noise.size() < 200000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  std::vector<std::pair<std::string, std::string>> big = {{"db/tamrel.db", noise}};
  // The first line of a table file is its header, so the row count is lines minus one: three lines
  // are 2 rows, a single line is 0.
  std::vector<std::pair<std::string, std::string>> dump = {
      {"db/users.jsonl", "{\"h\":1}\n{}\n{}\n"}, {"db/empty.jsonl", "{\"h\":1}\n"}};
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // Several cases show which check comes first. The extra entry already fails on the count, 2
  // against 1, while the missing entry has equal counts and gets as far as the comparison of
  // names. A listed table without a file counts as -1 rows, so it fails even when the manifest
  // says 0.
  std::vector<Case> cases = {
      {"intact", Craft(one, manifest(one)), ""},
      {"no manifest", Craft(one, ""),
       "archive has no manifest.json: not an tamrel backup or truncated"},
      {"cut short", Craft(big, manifest(big), true), "read archive: "},
      {"format 2", Craft(one, manifest(one, 2)),
       "unsupported backup format version 2 (this binary reads 1)"},
      {"extra entry", Craft({{"db/tamrel.db", "data"}, {"data/uploads/x", "x"}}, manifest(one)),
       "archive has 2 files, manifest lists 1"},
      {"missing entry", Craft({{"db/other.db", "data"}}, manifest(one)),
       "file db/tamrel.db listed in manifest is missing"},
      {"changed bytes", Craft({{"db/tamrel.db", "dada"}}, manifest(one)),
       "file db/tamrel.db is corrupted: checksum mismatch"},
      {"bad manifest", Craft(one, "{not json"), "read manifest: "},
      {"rows agree",
       Craft(dump, manifest(dump, 1, R"([{"name":"users","rows":2},{"name":"empty","rows":0}])")),
       ""},
      {"rows differ", Craft(dump, manifest(dump, 1, R"([{"name":"users","rows":3}])")),
       "table users has 2 rows in archive, manifest says 3"},
      {"table file missing", Craft(dump, manifest(dump, 1, R"([{"name":"gone","rows":0}])")),
       "table gone has -1 rows in archive, manifest says 0"},
  };
  for (const auto& c : cases) {
    std::string got = ErrorOf(c.path);
    // An expected text that ends in a space is only a prefix, because the rest comes from the
    // decompressor or the JSON parser.
    if (c.want.empty() || c.want.back() != ' ') {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    }
  }
}

// The second reading of a restore trusts entries only as far as the first one verified
// them: a file changed in between, or an earlier copy of a name that the first reading
// let pass, never gets more bytes to the visitor than the listing promised.
TEST_F(ArchiveTest, VerifiedReadingHoldsEveryEntryToTheListing) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const Files files = {{"data/uploads/a.bin", "abc"}, {"data/uploads/b.txt", "bee"}};
  Manifest m = NewManifest();
  for (const auto& [n, b] : files) m.files.push_back({n, int64_t(b.size()), Hex(b)});
  // The listing comes from a real first reading, as it does in a restore.
  Manifest verified = ReadArchive(Craft(files, EncodeManifest(m)), "");
  // Differs in the version only, so every entry passes and the difference shows after the last
  // one.
  Manifest other = m;
  other.app_version = "v9.9.9";
  // One mebibyte against a listed size of 3 bytes: a reader that passed on the whole entry would
  // exceed the bound checked below at once.
  const std::string mib(1 << 20, '\0');
  Files twice = {{"data/uploads/a.bin", mib}, files[0], files[1]};
  Files unlisted = {{"data/uploads/zero.bin", mib}, files[0], files[1]};
  // A repeated name counts once, and only its last copy, for the archive's own checks.
  std::string repeated = Craft(twice, EncodeManifest(m));
  // Precondition of the "earlier copy longer" case: the plain reading accepts this very file, so
  // only the stricter reading can refuse it.
  ASSERT_EQ(ErrorOf(repeated), "");

  struct Case {
    const char* name;
    std::string path;
    std::string want;
    std::vector<std::string> visited;
  };
  // The visited names tell when a refusal happens. An unlisted entry is refused before the visitor
  // is called, so the list is empty; a wrong checksum is known only at the end of the entry, so
  // the visitor has seen that name but not the next.
  const Case cases[] = {
      {"intact", Craft(files, EncodeManifest(m)), "", {"data/uploads/a.bin", "data/uploads/b.txt"}},
      {"unlisted entry", Craft(unlisted, EncodeManifest(m)),
       "file data/uploads/zero.bin is not listed in manifest", {}},
      {"earlier copy longer", repeated, "file data/uploads/a.bin is corrupted: checksum mismatch",
       {"data/uploads/a.bin"}},
      {"same size, other bytes", Craft({{"data/uploads/a.bin", "abd"}, files[1]}, EncodeManifest(m)),
       "file data/uploads/a.bin is corrupted: checksum mismatch", {"data/uploads/a.bin"}},
      {"other manifest", Craft(files, EncodeManifest(other)),
       "manifest.json differs from the one verified before: the backup file changed",
       {"data/uploads/a.bin", "data/uploads/b.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> visited;
    size_t most = 0;
    std::string got;
    try {
      ReadVerifiedArchive(c.path, "", verified, [&](const std::string& name, io::Reader& r) {
        visited.push_back(name);
        char buf[4096];
        // Reads until the entry reports its end and counts what arrived, as a visitor writing to
        // disk would.
        size_t total = 0;
        while (size_t k = r.Read(buf, sizeof buf)) total += k;
        most = std::max(most, total);
      });
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(visited, c.visited) << c.name;
    // Both listed files are 3 bytes long, so no entry may deliver more than that, whatever the
    // archive holds.
    EXPECT_LE(most, 3u) << c.name;
  }
}

TEST_F(ArchiveTest, UnsafeEntryNamesStopTheReading) {
  // One step up, an absolute path, a path that goes in and then climbs out again, and a backslash,
  // which separates folders on Windows.
  for (std::string name : {"../x", "/x", "a/../../x", "a\\b"}) {
    std::vector<std::pair<std::string, std::string>> e = {{name, "x"}};
    // The archive has no manifest, yet the message is about the name: names are checked as entries
    // arrive, before the end of the archive is reached.
    EXPECT_EQ(ErrorOf(Craft(e, "")),
              "archive entry " + tar::QuoteName(name) + " has an unsafe path")
        << name;
  }
  // Dots are accepted as long as the path stays inside: a/../b is just b. The manifest lists the
  // name as written in the archive, and it matches in that form.
  for (std::string name : {"a/./b", "a/../b"}) {
    std::vector<std::pair<std::string, std::string>> e = {{name, "x"}};
    Manifest m;
    m.files.push_back({name, 1, Hex("x")});
    EXPECT_EQ(ErrorOf(Craft(e, EncodeManifest(m))), "") << name;
  }
}

TEST(ManifestTest, EncodesInTheStoredLayout) {
  Manifest m;
  m.app_version = "v1<2>";
  // The number is 07:08:09 UTC on 6 May 2024; the 250 milliseconds must come out as .25, without
  // the trailing zero.
  m.created_at =
      FormatCreatedAt(std::chrono::system_clock::time_point(std::chrono::seconds(1714979289)) +
                      std::chrono::milliseconds(250));
  m.customer = "Acme";
  m.trigger = "cli";
  m.driver = "postgres";
  m.dialect = "postgres";
  m.migration_version = 90;
  m.tables = {{"users", 2}};
  // Not a full digest on purpose: encoding and decoding carry the text through and leave judging
  // it to the archive reader.
  m.files = {{"db/users.jsonl", 3, "ab"}};
  EXPECT_EQ(EncodeManifest(m),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"app_version\": \"v1\\u003c2\\u003e\",\n"
            "  \"created_at\": \"2024-05-06T07:08:09.25Z\",\n"
            "  \"customer\": \"Acme\",\n"
            "  \"trigger\": \"cli\",\n"
            "  \"driver\": \"postgres\",\n"
            "  \"dialect\": \"postgres\",\n"
            "  \"migration_version\": 90,\n"
            "  \"tables\": [\n"
            "    {\n"
            "      \"name\": \"users\",\n"
            "      \"rows\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"db/users.jsonl\",\n"
            "      \"size\": 3,\n"
            "      \"sha256\": \"ab\"\n"
            "    }\n"
            "  ]\n"
            "}");
  Manifest back = DecodeManifest(EncodeManifest(m));
  EXPECT_EQ(EncodeManifest(back), EncodeManifest(m));
  m.tables.clear();
  m.files.clear();
  // The two lists differ when empty: "tables" disappears from the text, "files" stays as an empty
  // array.
  EXPECT_EQ(EncodeManifest(m).find("tables"), std::string::npos);
  EXPECT_NE(EncodeManifest(m).find("\"files\": []"), std::string::npos);
  EXPECT_EQ(FormatCreatedAt(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00Z");
}

TEST(BackupNameTest, PrefixFileNameAndPatterns) {
  EXPECT_EQ(NamePrefix(""), "tamrel-");
  EXPECT_EQ(NamePrefix("Acme Co/West"), "tamrel-Acme_Co_West-");
  // The plus sign becomes one underscore, and the run of slash, umlaut and space becomes a single
  // one, although the umlaut alone is two bytes in UTF-8.
  EXPECT_EQ(SanitizeNamePart("v1.0+b/ä c"), "v1.0_b_c");
  // The current time is used, so only the shape of date and time can be compared: eight digits, a
  // dash, six digits.
  std::string name = FileName("Acme Co", std::chrono::system_clock::now(), "v0.0.14", true);
  EXPECT_TRUE(
      std::regex_match(name, std::regex(R"(tamrel-Acme_Co-\d{8}-\d{6}-v0\.0\.14\.tar\.gz\.age)")))
      << name;
  EXPECT_TRUE(IsOwnBackupName("tamrel-Acme_Co-", name));
  struct Case {
    const char* name;
    bool own;
    bool backup;
  };
  // The prefix must be followed directly by the date, so a file of the customer "Other" is not our
  // own when no customer is set. A time without seconds, an empty version and a space in the
  // version fail as well. IsBackupName looks only at the start and the extension and accepts all
  // of these.
  for (const Case& c : std::vector<Case>{
           {"tamrel-20240506-070809-v0.0.14.tar.gz", true, true},
           {"tamrel-20240506-070809-v0.0.14.tar.gz.age", true, true},
           {"tamrel-Other-20240506-070809-v0.0.14.tar.gz", false, true},
           {"tamrel-20240506-0708-v0.0.14.tar.gz", false, true},
           {"tamrel-20240506-070809-.tar.gz", false, true},
           {"tamrel-20240506-070809-v 1.tar.gz", false, true},
           {"notes.tar.gz", false, false},
           {"tamrel-20240506-070809-v0.0.14.zip", false, false},
       }) {
    EXPECT_EQ(IsOwnBackupName("tamrel-", c.name), c.own) << c.name;
    EXPECT_EQ(IsBackupName(c.name), c.backup) << c.name;
  }
}

TEST(DataFilesTest, BackupSetFollowsTheSettings) {
  config::Config cfg;
  // Captures the configuration by reference, so the later call sees the settings changed in
  // between.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : DataFiles(cfg)) out.push_back(e.src + ">" + e.name);
    return out;
  };
  // With default settings the documents folder and the configuration file are absent; only the two
  // folders with a default path remain.
  EXPECT_EQ(names(), (std::vector<std::string>{"./data/uploads>data/uploads",
                                               "./data/reviews>data/reviews"}));
  cfg.onlyoffice.local.dir = "/srv/docs";
  cfg.review.result_dir = "/srv/reviews";
  cfg.backup.include_config = true;
  cfg.config_file = "/etc/tamrel/config.yaml";
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "./data/uploads>data/uploads", "/srv/docs>data/documents",
                         "/srv/reviews>data/reviews", "/etc/tamrel/config.yaml>config.yaml"}));
}

}  // namespace
}  // namespace tamrel::backup
