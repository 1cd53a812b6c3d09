#include "platform/crypto/bcrypt.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "platform/crypto/python_peer_test.hpp"

namespace tamrel::crypto {
namespace {

// Cost 4 keeps the tests quick; the default is checked once.
constexpr int kFast = 4;

TEST(Bcrypt, HashesWithPrefixCostAndFreshSalt) {
  std::string h = BcryptHash("correct horse");
  ASSERT_EQ(h.size(), 60u);
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(BcryptVerify(h, "correct horse"));
  EXPECT_FALSE(BcryptVerify(h, "correct horsE"));
  EXPECT_FALSE(BcryptVerify(h, ""));

  std::string again = BcryptHash("correct horse", kFast);
  EXPECT_EQ(again.substr(0, 7), "$2b$04$");
  EXPECT_NE(again.substr(7, 22), h.substr(7, 22));  // salts differ
  EXPECT_TRUE(BcryptVerify(again, "correct horse"));
  std::string chinese = BcryptHash("八个中文字符密码", kFast);
  EXPECT_TRUE(BcryptVerify(chinese, "八个中文字符密码"));
  EXPECT_FALSE(BcryptVerify(chinese, "八个中文字符密"));
}

TEST(Bcrypt, RefusesWhatItCannotHashFaithfully) {
  std::string max(72, 'p');
  EXPECT_TRUE(BcryptVerify(BcryptHash(max, kFast), max));
  EXPECT_THROW(BcryptHash(max + "q", kFast), Error);
  EXPECT_THROW(BcryptHash(std::string("abc\0def", 7), kFast), Error);
  for (int cost : {0, 3, 32}) EXPECT_THROW(BcryptHash("password", cost), Error) << cost;
}

TEST(Bcrypt, VerifyCutsAt72BytesButNeverAtAZeroByte) {
  std::string max(72, 'p');
  std::string h = BcryptHash(max, kFast);
  // The algorithm itself reads only 72 bytes: every bcrypt answers so.
  EXPECT_TRUE(BcryptVerify(h, max + "anything"));

  std::string short_hash = BcryptHash("secret", kFast);
  EXPECT_FALSE(BcryptVerify(short_hash, std::string("secret\0anything", 15)));
  EXPECT_FALSE(BcryptVerify(short_hash, std::string("secret\0", 7)));
}

TEST(Bcrypt, MalformedOrForeignHashesNeverMatch) {
  std::string h = BcryptHash("password", kFast);
  std::string cases[] = {
      "",
      "password",
      h.substr(0, 59),
      h + "x",
      "$2x$" + h.substr(4),     // the old buggy variant is not accepted
      "$2b$4$" + h.substr(7),   // cost needs two digits
      "$2b$03$" + h.substr(7),  // cost out of range
      "$2b$04$" + std::string(53, '!'),
      // MD5-crypt and SHA-512-crypt hashes of "password": crypt_r knows them, we do not.
      "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/",
      "$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc."
      "eoxqOmSuNp2xS0ktL3nh/",
  };
  for (const auto& c : cases) EXPECT_FALSE(BcryptVerify(c, "password")) << c;
}

// python3-bcrypt as the other side, both ways, and the "$2a$"/"$2y$" spellings.
TEST(Bcrypt, InteroperatesWithPythonBcrypt) {
  ASSERT_TRUE(testing::PeerAvailable("bcrypt")) << "python3-bcrypt is not installed";
  const std::string pw = "Velok572-密码";
  std::string ours = BcryptHash(pw, kFast);
  const char* check =
      "import sys, bcrypt\n"
      "print(bcrypt.checkpw(sys.argv[2].encode(), sys.argv[1].encode()))\n";
  auto r = testing::RunPython(check, {ours, pw});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "True");
  r = testing::RunPython(check, {ours, pw + "x"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "False");

  for (const char* prefix : {"2a", "2b"}) {
    r = testing::RunPython(
        "import sys, bcrypt\n"
        "salt = bcrypt.gensalt(rounds=5, prefix=sys.argv[2].encode())\n"
        "print(bcrypt.hashpw(sys.argv[1].encode(), salt).decode())\n",
        {pw, prefix});
    ASSERT_EQ(r.status, 0) << prefix;
    EXPECT_EQ(r.out.substr(0, 7), "$" + std::string(prefix) + "$05$");
    EXPECT_TRUE(BcryptVerify(r.out, pw)) << r.out;
    EXPECT_FALSE(BcryptVerify(r.out, "Velok572")) << r.out;
    // "$2y$" is the same algorithm under another name.
    std::string y = "$2y$" + r.out.substr(4);
    EXPECT_TRUE(BcryptVerify(y, pw)) << y;
  }
}

}  // namespace
}  // namespace tamrel::crypto
