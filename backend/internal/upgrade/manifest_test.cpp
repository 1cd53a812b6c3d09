/*
 * Exercises signature checking, the upgrade gate, package reading, checksum comparison and program
 * extraction, mostly on files built on the spot in temporary folders. Most failures are compared
 * as text: ErrorOf turns a thrown exception into its message, and an empty string stands for
 * success, so the wording of the errors is pinned here too. Tables of cases vary one input at a
 * time around a good one. The last test reads the process's own memory figures from /proc and
 * therefore needs Linux.
 */
#include "internal/upgrade/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/upgrade/upgrade_testing.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/testing/shell.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/zip/zip_testing.hpp"

namespace tamrel::upgrade {
namespace {

namespace fs = std::filesystem;
using tamrel::testing::ReadFile;
using tamrel::testing::ShellQuote;
using tamrel::testing::WriteFile;

const char* const kBadSig =
    "manifest signature is invalid: the package was not published by us or has been modified";

// Success and an exception with an empty message look alike here, so an expected error must have
// text.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ManifestTest, SignatureMadeByTheOpensslToolVerifies) {
  tamrel::testing::TempDir dir;
  std::string key = dir / "k.pem", man = dir / "m.json", sig = dir / "m.sig";
  std::string manifest = testing::ManifestFor("v1.2.0", "zip bytes");
  WriteFile(man, manifest);
  // Standard output carries only the public key, since the signature goes to a file. The DER form
  // of an Ed25519 public key ends with the 32 raw key bytes, hence the tail.
  auto r = tamrel::testing::RunCommand(
      "openssl genpkey -algorithm ed25519 -out " + ShellQuote(key) + " && openssl pkeyutl -sign -rawin -inkey " +
      ShellQuote(key) + " -in " + ShellQuote(man) + " | base64 -w0 > " + ShellQuote(sig) +
      " && openssl pkey -in " + ShellQuote(key) + " -pubout -outform DER | tail -c 32 | base64");
  ASSERT_EQ(r.status, 0);
  // 32 bytes make 44 base64 characters, which fit on one output line, so cutting at the first line
  // break keeps the whole key.
  std::string pub = crypto::Base64Decode(std::string(r.out.substr(0, r.out.find('\n'))));
  std::string signature = ReadFile(sig);
  for (const std::string& s : {signature, signature + "\n", " " + signature + "\r\n"}) {
    Manifest m = VerifyManifestWith(pub, manifest, s);
    EXPECT_EQ(m.version, "v1.2.0");
    // "zip bytes" is 9 characters long.
    EXPECT_EQ(m.artifacts.at("linux-amd64").size, 9);
  }
  // Re-indented: same JSON, other bytes.
  std::string reindented = manifest;
  // Needs "version" to be indented by at least two spaces in the generated manifest; otherwise
  // find() returns npos and replace() throws.
  reindented.replace(reindented.find("  \"version\""), 2, "    ");
  EXPECT_EQ(ErrorOf([&] { VerifyManifestWith(pub, reindented, signature); }), kBadSig);
}

TEST(ManifestTest, RefusesBadSignaturesBeforeParsingAndBadContentAfter) {
  testing::KeyPair key, other;
  std::string good = testing::ManifestFor("v1.2.0", "z");
  // The first three cases pair a good manifest with a wrong signature. The rest are signed with
  // the right key, so their errors must come from the steps after verification. A version without
  // the leading "v" is refused, and a missing one is reported as empty.
  struct Case {
    std::string manifest, sig, want_prefix;
  } cases[] = {
      {good, other.Sign(good), kBadSig},
      {good, "not base64!", kBadSig},
      {good, "", kBadSig},
      {"{", key.Sign("{"), "parse manifest: "},
      {"[1]", key.Sign("[1]"), "parse manifest: "},
      {R"({"version": "1.2.0"})", key.Sign(R"({"version": "1.2.0"})"),
       "manifest has invalid version \"1.2.0\""},
      {R"({"artifacts": {}})", key.Sign(R"({"artifacts": {}})"), "manifest has invalid version \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    std::string err = ErrorOf([&] { VerifyManifestWith(key.public_key, c.manifest, c.sig); });
    // rfind with position 0 is a starts-with test; it leaves the parser's own detail after "parse
    // manifest: " open.
    EXPECT_EQ(err.rfind(c.want_prefix, 0), 0u) << err;
  }
}

TEST(ManifestTest, BuildWithoutAKeyRefusesWithTheSentinel) {
  ASSERT_FALSE(KeyConfigured());  // the test program links the default, empty key
  try {
    // The empty signature would be an error as well, so getting the sentinel shows that the key is
    // looked up first.
    VerifyManifest("{}", "");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrNoReleaseKey));
    EXPECT_EQ(e.message(),
              "release signing public key is not configured in this build; online upgrade is "
              "unavailable");
  }
}

TEST(ManifestTest, CheckUpgradable) {
  Manifest m;
  m.version = "v1.2.0";
  m.artifacts["linux-amd64"] = Artifact{"http://x/p.zip", "ab", 3};
  // An equal or older release is refused, while a running version equal to the minimum passes. A
  // minimum that is no valid version is ignored rather than blocking the upgrade.
  struct Case {
    std::string running, min_from, want;
  } cases[] = {
      {"v1.1.0", "", ""},
      {"v1.2.0", "", "version v1.2.0 is not newer than the running version v1.2.0"},
      {"v1.3.0", "", "version v1.2.0 is not newer than the running version v1.3.0"},
      {"v1.0.0", "v1.1.0", "upgrading to v1.2.0 requires v1.1.0 or newer first; current version is v1.0.0"},
      {"v1.1.0", "v1.1.0", ""},
      {"v1.0.0", "garbage", ""},
      {"dev", "v1.1.0", ""},  // a development build skips the version tests
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " " + c.min_from);
    m.min_upgrade_from = c.min_from;
    std::string err = ErrorOf([&] {
      Artifact a = CheckUpgradable(m, c.running);
      // Reached only when CheckUpgradable returns, so the URL is compared just for the accepted
      // cases.
      EXPECT_EQ(a.url, "http://x/p.zip");
    });
    EXPECT_EQ(err, c.want);
  }
  m.min_upgrade_from.clear();
  m.artifacts.clear();
  // v1.0.0 is older than v1.2.0 and the minimum is cleared, so the platform lookup is the only
  // test left to fail.
  m.artifacts["windows-amd64"] = Artifact{};
  EXPECT_EQ(ErrorOf([&] { CheckUpgradable(m, "v1.0.0"); }),
            "release v1.2.0 has no package for platform linux-amd64");
}

TEST(ManifestTest, ReadBundleFindsTheThreeFilesByTheirLastNameElement) {
  tamrel::testing::TempDir dir;
  std::string zip = testing::MakeZip({{"tamrel", "prog"}});
  // A leading folder and unrelated files do not matter, but a second zip does, and the ".zip"
  // suffix is matched with its case: "x.ZIP" counts as no zip at all.
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want_error;
  } cases[] = {
      {{{"manifest.json", "M"}, {"manifest.json.sig", "S"}, {"x.zip", zip}}, ""},
      {{{"rel/manifest.json", "M"}, {"rel/manifest.json.sig", "S"}, {"rel/tamrel-linux.zip", zip},
        {"rel/README", "skip"}},
       ""},
      {{{"manifest.json", "M"}, {"manifest.json.sig", "S"}, {"a.zip", zip}, {"b.zip", zip}},
       "upgrade package contains more than one zip"},
      {{{"manifest.json", "M"}, {"x.zip", zip}},
       "not a valid upgrade package: expected manifest.json, manifest.json.sig and a .zip"},
      {{{"manifest.json", "M"}, {"manifest.json.sig", "S"}, {"x.ZIP", zip}},
       "not a valid upgrade package: expected manifest.json, manifest.json.sig and a .zip"},
  };
  for (const auto& c : cases) {
    std::string pkg = dir / "p.upgrade";
    WriteFile(pkg, testing::MakeTar(c.entries));
    std::string work = dir / "w";
    // A fresh work folder for each case keeps a package.zip left by an earlier one from satisfying
    // the checks below.
    fs::remove_all(work);
    fs::create_directories(work);
    Bundle b;
    std::string err = ErrorOf([&] { b = ReadBundle(pkg, work); });
    EXPECT_EQ(err, c.want_error);
    if (err.empty()) {
      EXPECT_EQ(b.manifest, "M");
      EXPECT_EQ(b.sig, "S");
      EXPECT_EQ(ReadFile(b.zip_path), zip);
      EXPECT_EQ(b.zip_path, work + "/package.zip");
    }
  }
  // 1024 bytes are two 512-byte tar blocks, enough for a complete header to be read and rejected.
  WriteFile(dir / "junk.upgrade", std::string(1024, 'x'));
  EXPECT_EQ(ErrorOf([&] { ReadBundle(dir / "junk.upgrade", dir / "w"); }).rfind("not a valid upgrade package: tar", 0), 0u);
  EXPECT_NE(ErrorOf([&] { ReadBundle(dir / "missing.upgrade", dir / "w"); }), "");
}

TEST(ManifestTest, ArtifactCheckCoversSizeAndDigestOfTheWholeFile) {
  tamrel::testing::TempDir dir;
  std::string data = "package";
  Artifact a{"", crypto::HexEncode(crypto::Sha256(data)), static_cast<int64_t>(data.size())};
  const std::string bad =
      "package checksum does not match the signed manifest: the file is corrupted or has been modified";
  std::string f = dir / "p.zip";
  WriteFile(f, data);
  EXPECT_EQ(ErrorOf([&] { CheckArtifactFile(f, a); }), "");
  // The file now has 8 bytes against a signed size of 7; hashing only the first 7 would still give
  // the expected digest.
  WriteFile(f, data + "!");  // the first N bytes would match
  EXPECT_EQ(ErrorOf([&] { CheckArtifactFile(f, a); }), bad);
  WriteFile(f, data);
  Artifact upper = a;
  // The same digest in upper case is refused: the comparison is on the text, so the manifest must
  // use lower case.
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(ErrorOf([&] { CheckArtifactFile(f, upper); }), bad);
}

TEST(ManifestTest, ExtractBinaryTakesOnlyTheRootProgram) {
  tamrel::testing::TempDir dir;
  std::string z = dir / "p.zip", out = dir / "prog";
  WriteFile(z, testing::MakeZip({{"README", "r"}, {"tamrel", "#!/bin/sh\n"}}));
  ExtractBinary(z, out);
  EXPECT_EQ(ReadFile(out), "#!/bin/sh\n");
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Neither a program in a subfolder nor one with a suffix may stand in for the root entry.
  WriteFile(z, testing::MakeZip({{"bin/tamrel", "x"}, {"tamrel.exe", "y"}}));
  EXPECT_EQ(ErrorOf([&] { ExtractBinary(z, out); }), "package zip has no tamrel");
  for (std::string bad : {"not a zip", ""}) {
    WriteFile(z, bad);
    EXPECT_EQ(ErrorOf([&] { ExtractBinary(z, out); }), "open package zip: Not a zip archive");
  }
  zip::testing::RawEntry damaged = zip::testing::Stored("tamrel", "#!/bin/sh\n");
  // Flipping one bit of the stored checksum guarantees a mismatch while name, size and data stay
  // intact.
  damaged.crc ^= 1;
  WriteFile(z, zip::testing::Build({damaged}));
  EXPECT_EQ(ErrorOf([&] { ExtractBinary(z, out); }), "CRC error");
}

// Resident memory of this process from /proc, in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer name. stol skips the padding and stops before
    // the unit, so a line with "1234 kB" gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST(ManifestTest, ExtractBinaryStreamsTheProgramToDisk) {
  // Writing 5 to clear_refs starts the peak (VmHWM) afresh at the current size.
  if (!(std::ofstream("/proc/self/clear_refs") << "5").flush()) GTEST_SKIP() << "no clear_refs";
  tamrel::testing::TempDir dir;
  std::string z = dir / "p.zip", out = dir / "prog";
  constexpr uint32_t kMib = 96;
  WriteFile(z, zip::testing::Build({zip::testing::ZeroBomb("tamrel", kMib)}));
  // Restarts the peak once more, because building the archive may have raised it since the first
  // reset.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = StatusKib("VmRSS");
  ExtractBinary(z, out);
  long peak = StatusKib("VmHWM");
  // 96 shifted left by 20 is 100,663,296 bytes, the full unpacked size.
  EXPECT_EQ(fs::file_size(out), uint64_t{kMib} << 20);
  // Holding the program would add all of its 96 MiB.
  EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

}  // namespace
}  // namespace tamrel::upgrade
