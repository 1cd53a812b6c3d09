/*
 * Runs ResolveSecret against real files in a temporary folder and checks the secret, its two
 * flags, the file modes and the error prefixes. The fixture gives each test a new folder and a key
 * path two levels below it, which does not exist until the test or ResolveSecret creates it. The
 * tests follow the order of choice: configured text, key file, generated key, and last the
 * failures of the single steps.
 */
#include "internal/auth/secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/base/error.hpp"

namespace tamrel::auth {
namespace fs = std::filesystem;
namespace {

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which holds
    // the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tamrel-secret-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    key_ = dir_ / "data" / "keys" / "jwt.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // The mask drops the file type and keeps the permission and special bits. A path that cannot be
  // looked up gives 0, which matches no mode expected here.
  static unsigned Mode(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static bool IsKeyHex(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  fs::path dir_;
  fs::path key_;
};

TEST_F(SecretTest, UsableConfiguredSecretWins) {
  Write(key_, "file-secret-0123456789\n");
  struct Case {
    const char* configured;
    const char* secret;
  } cases[] = {
      {"0123456789abcdef", "0123456789abcdef"},  // 16 bytes
      {" \t0123456789abcdef\n", "0123456789abcdef"},
      {"密钥密钥密钥", "密钥密钥密钥"},  // 6 characters, 18 bytes
  };
  for (const auto& c : cases) {
    ResolvedSecret r = ResolveSecret(c.configured, key_);
    EXPECT_EQ(r.secret, c.secret);
    EXPECT_FALSE(r.from_file);
    EXPECT_FALSE(r.generated);
  }
}

TEST_F(SecretTest, UnusableConfiguredSecretFallsBackToTheKeyFile) {
  Write(key_, "  file-secret-0123456789 \n");
  // The digit strings have 15 bytes, one below the minimum. The padded one is 21 bytes long and
  // would pass if the length were taken before trimming.
  for (const char* configured : {"", "   ", "0123456789abcde", "   0123456789abcde   ",
                                 "replace-this-before-use", " replace-this-before-use\n"}) {
    ResolvedSecret r = ResolveSecret(configured, key_);
    EXPECT_EQ(r.secret, "file-secret-0123456789") << configured;
    EXPECT_TRUE(r.from_file);
    EXPECT_FALSE(r.generated);
  }
  // The file is trusted as it is: even the placeholder text is used from there.
  Write(key_, "replace-this-before-use\n");
  EXPECT_EQ(ResolveSecret("", key_).secret, "replace-this-before-use");
}

TEST_F(SecretTest, GeneratesAPrivateKeyFileOnceAndReadsItBack) {
  ResolvedSecret first = ResolveSecret("short", key_);
  EXPECT_TRUE(first.from_file);
  EXPECT_TRUE(first.generated);
  EXPECT_TRUE(IsKeyHex(first.secret)) << first.secret;
  EXPECT_EQ(Read(key_), first.secret + "\n");
  EXPECT_EQ(Mode(key_), 0600u);
  // These two modes hold under a umask such as 022 that clears no bit of 0755, since the folders
  // get no chmod after mkdir.
  EXPECT_EQ(Mode(key_.parent_path()), 0755u);
  EXPECT_EQ(Mode(key_.parent_path().parent_path()), 0755u);
  EXPECT_FALSE(fs::exists(key_.string() + ".tmp"));

  ResolvedSecret second = ResolveSecret("", key_);
  EXPECT_EQ(second.secret, first.secret);
  EXPECT_TRUE(second.from_file);
  EXPECT_FALSE(second.generated);
}

TEST_F(SecretTest, ReplacesAShortKeyFileAndALeftoverTemporaryFile) {
  Write(key_, "  too-short-key \n");  // 13 bytes once trimmed
  const fs::path tmp = key_.string() + ".tmp";
  Write(tmp, "half-written");
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);

  ResolvedSecret r = ResolveSecret("replace-this-before-use", key_);
  EXPECT_TRUE(r.generated);
  EXPECT_TRUE(IsKeyHex(r.secret));
  EXPECT_EQ(Read(key_), r.secret + "\n");
  // The leftover's mode is not carried over to the key.
  EXPECT_EQ(Mode(key_), 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  // Two generated keys differ.
  Write(key_, "x\n");
  // One byte is too short to be used, so this call generates again and must not return the earlier
  // key.
  EXPECT_NE(ResolveSecret("", key_).secret, r.secret);
}

TEST_F(SecretTest, FailuresCarryTheirStep) {
  // A key file that exists but cannot be read.
  fs::create_directories(key_);
  // A folder in the key's place can be opened for reading, but read fails on it. This works for
  // root too, whom file permissions would not stop.
  try {
    ResolveSecret("", key_);
    ADD_FAILURE() << "unreadable key file accepted";
  } catch (const Error& e) {
    const std::string prefix = "read jwt key " + key_.string() + ": ";
    EXPECT_EQ(e.message().substr(0, prefix.size()), prefix) << e.message();
  }
  // A usable configured secret never touches the file.
  EXPECT_EQ(ResolveSecret("0123456789abcdef", key_).secret, "0123456789abcdef");
  fs::remove(key_);

  // A temporary path that cannot be written: the old state stays as it was.
  const fs::path tmp = key_.string() + ".tmp";
  // unlink cannot remove a folder, so WritePrivateFile fails in its first step, before the rename
  // could touch the key path.
  fs::create_directories(tmp / "busy");
  try {
    ResolveSecret("", key_);
    ADD_FAILURE() << "write failure not reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("write jwt key: ", 0), 0u) << e.message();
  }
  EXPECT_FALSE(fs::exists(key_));
  fs::remove_all(tmp);

  // A folder that cannot be created (nothing can be made inside /proc).
  try {
    // Looking for the key here gives ENOENT, which counts as a missing file, so the call gets as
    // far as MakeDirs and fails there.
    ResolveSecret("", "/proc/tamrel-no-such-dir/jwt.key");
    ADD_FAILURE() << "folder failure not reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("create jwt key dir: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace tamrel::auth
