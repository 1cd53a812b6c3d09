/*
 * Exercises staging with real files in a scratch directory, small fake programs that are actually
 * run, and a local HTTP server for the online path. Packages are signed with the fixture's key,
 * and the Stager verifies with the matching public key, so failures come from the fault that a
 * test plants. After each staging the tests look at the Result and at what is left on disk: the
 * program, the pending record, the hold and the work folders.
 */
#include "internal/upgrade/stager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/upgrade/store.hpp"
#include "internal/upgrade/upgrade_testing.hpp"
#include "platform/httpclient/test_server.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::upgrade {
namespace {

namespace fs = std::filesystem;
using tamrel::testing::ReadFile;
using tamrel::testing::WriteFile;
namespace ht = tamrel::httpclient::testing;

const char* const kBadChecksum =
    "package checksum does not match the signed manifest: the file is corrupted or has been modified";

class StagerTest : public ::testing::Test {
 protected:
  // Stager can be neither copied nor moved, because of its unique_ptr and its declared destructor.
  // Returning the temporary directly works since C++17 builds it in the caller's place; a named
  // local would not compile.
  Stager MakeStager(const std::string& current = "v1.1.0") {
    return Stager(current, [this](std::string_view m, std::string_view s) {
      return VerifyManifestWith(key_.public_key, m, s);
    });
  }
  // Writes an offline package; returns its path.
  std::string Package(const std::string& version, const std::string& zip,
                      const std::string& manifest_zip = "") {
    // When manifest_zip is given, the manifest describes that zip while the package carries the
    // other one. This yields a correctly signed manifest that does not match its file.
    std::string m = testing::ManifestFor(version, manifest_zip.empty() ? zip : manifest_zip);
    std::string path = cwd_.path() + "/x.upgrade";
    WriteFile(path, testing::MakeTar({{"manifest.json", m}, {"manifest.json.sig", key_.Sign(m)},
                                      {"tamrel.zip", zip}}));
    return path;
  }
  testing::ScratchCwd cwd_;
  testing::KeyPair key_;
};

TEST_F(StagerTest, BundleInstallsTheProgramWritesPendingAndLiftsTheHold) {
  WriteHold("v1.0.5");
  // The extra newlines check that blank lines after the version do not spoil the comparison.
  std::string zip = testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0\n\n")}});
  auto r = MakeStager().StageBundle(Package("v1.2.0", zip), "cli", "cli");
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.has_manifest);
  EXPECT_EQ(r.manifest.version, "v1.2.0");
  struct stat st{};
  ASSERT_EQ(::stat("data/versions/v1.2.0/tamrel", &st), 0);
  // The installed file must be executable, whatever mode the zip entry had.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto p = ReadPending();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->version, "v1.2.0");
  EXPECT_EQ(p->from, "v1.1.0");
  EXPECT_EQ(p->source, "cli");
  EXPECT_EQ(p->requested_by, "cli");
  EXPECT_EQ(ReadHold(), "");
  EXPECT_FALSE(fs::exists("data/versions/v1.2.0/tamrel.new"));
  // Calling rfind with position 0 matches at the start of the name alone, so the check fails for a
  // name that begins with ".bundle-".
  for (const auto& e : fs::directory_iterator(kVersionsDir)) {
    EXPECT_NE(e.path().filename().string().rfind(".bundle-", 0), 0u) << "work folder left behind";
  }
}

TEST_F(StagerTest, FailedBundlesWriteNothing) {
  std::string good = testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0")}});
  // An empty manifest_zip means the manifest describes zip itself; current is the running version.
  // In the case "one byte over" the manifest is signed for good, but the package holds good plus
  // one character.
  struct Case {
    std::string name, zip, manifest_zip, current, want;
  } cases[] = {
      {"other version", testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0-extra")}}), "",
       "v1.1.0", "new program reports version \"v1.2.0-extra\", manifest says \"v1.2.0\""},
      {"cannot run", testing::MakeZip({{"tamrel", "#!/bin/sh\necho broken >&2\nexit 3\n"}}), "",
       "v1.1.0", "new program cannot run on this server: exit status 3 (broken)"},
      {"one byte over", good + "!", good, "v1.1.0", kBadChecksum},
      {"program in a sub-folder", testing::MakeZip({{"bin/tamrel", "x"}}), "", "v1.1.0",
       "package zip has no tamrel"},
      {"not newer", good, "", "v1.2.0", "version v1.2.0 is not newer than the running version v1.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hold names the very version being staged, which shows that a failed attempt does not
    // lift it.
    WriteHold("v1.2.0");
    auto r = MakeStager(c.current).StageBundle(Package("v1.2.0", c.zip, c.manifest_zip), "upload", "u");
    EXPECT_EQ(r.error, c.want);
    EXPECT_FALSE(ReadPending().has_value());
    EXPECT_EQ(ReadHold(), "v1.2.0");
    // The folder must be gone even in the cases where the program was unpacked and run before the
    // failure.
    EXPECT_FALSE(fs::exists("data/versions/v1.2.0"));
  }
}

// The version folder exists beforehand, so the cleanup may take away just the fresh copy. The new
// program reports v9.9.9 where the manifest says v1.2.0, so staging fails after unpacking, when
// both copies lie side by side.
TEST_F(StagerTest, FailedRestagingKeepsTheInstalledProgram) {
  fs::create_directories("data/versions/v1.2.0");
  WriteFile("data/versions/v1.2.0/tamrel", "old");
  std::string zip = testing::MakeZip({{"tamrel", testing::FakeProgram("v9.9.9")}});
  auto r = MakeStager().StageBundle(Package("v1.2.0", zip), "cli", "cli");
  EXPECT_NE(r.error, "");
  EXPECT_EQ(ReadFile("data/versions/v1.2.0/tamrel"), "old");
  EXPECT_FALSE(fs::exists("data/versions/v1.2.0/tamrel.new"));
}

TEST_F(StagerTest, OnlineStagingFetchesVerifiesAndDownloads) {
  std::string zip = testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0")}});
  std::string manifest, extra;
  // Together with extra, this lets one server play the three rounds below: a missing signature, an
  // overlong package and a good release. The handler sees changes at once, as it captures by
  // reference.
  int sig_status = 200;
  ht::TestServer server([&](const ht::ReceivedRequest& req) {
    if (req.target == "/m.json") return ht::MakeReply(200, {}, manifest);
    if (req.target == "/m.json.sig") return ht::MakeReply(sig_status, {}, key_.Sign(manifest));
    if (req.target == "/p.zip") return ht::MakeReply(200, {}, zip + extra);
    return ht::MakeReply(404, {}, "");
  });
  // Needs the server's address, so it can be filled in only after the server has been created.
  manifest = testing::ManifestFor("v1.2.0", zip, server.Url("/p.zip"));
  int64_t last_done = 0, last_total = 0;
  auto progress = [&](int64_t done, int64_t total) {
    last_done = done;
    last_total = total;
  };

  sig_status = 404;
  auto r = MakeStager().StageOnline(Ctx::Background(), server.Url("/m.json"), "admin", progress);
  EXPECT_EQ(r.error, "GET " + server.Url("/m.json.sig") + ": HTTP 404");
  // Without a signature the manifest was never verified, so it must not be handed out.
  EXPECT_FALSE(r.has_manifest);
  EXPECT_FALSE(fs::exists("data/versions/v1.2.0"));

  sig_status = 200;
  extra = std::string(4096, 'x');  // the server sends more than the manifest's size
  r = MakeStager().StageOnline(Ctx::Background(), server.Url("/m.json"), "admin", progress);
  EXPECT_EQ(r.error, kBadChecksum);
  // The manifest had already been verified when the package failed, so the caller still gets it.
  EXPECT_TRUE(r.has_manifest);
  // The download stops one byte past the signed size, although the server offers 4096 bytes more.
  EXPECT_EQ(last_done, static_cast<int64_t>(zip.size()) + 1);
  EXPECT_FALSE(ReadPending().has_value());

  extra.clear();
  // The two failed rounds must not stand in the way of a later good one.
  r = MakeStager().StageOnline(Ctx::Background(), server.Url("/m.json"), "admin", progress);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(last_done, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(last_total, static_cast<int64_t>(zip.size()));
  auto p = ReadPending();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, "online");
  EXPECT_EQ(p->requested_by, "admin");
}

// Blank input gives an empty string, and a carriage return before the newline is trimmed as well:
// "a\r\nb\r\n" gives "b".
TEST(StagerLastLineTest, TakesTheLastNonBlankLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"v1.2.0\n", "v1.2.0"}, {"log\n v1.2.0 \n\n", "v1.2.0"}, {"", ""}, {"  \n ", ""},
               {"a\r\nb\r\n", "b"}};
  for (const auto& c : cases) EXPECT_EQ(LastLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tamrel::upgrade
