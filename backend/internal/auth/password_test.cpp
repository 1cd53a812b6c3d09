#include "internal/auth/password.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/python_peer_test.hpp"

namespace tamrel::auth {
namespace {

using crypto::testing::PeerAvailable;
using crypto::testing::RunPython;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Password, Rule) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"1234567", false},
      {"12345678", true},
      {Repeat("密", 7), false},   // 7 characters, 21 bytes
      {Repeat("密", 8), true},    // 8 characters, 24 bytes
      {Repeat("密", 24), true},   // 72 bytes
      {Repeat("密", 25), false},  // 75 bytes
      {Repeat("a", 72), true},
      {Repeat("a", 73), false},
      {"", false},
      {Repeat(" ", 8), false},       // blank
      {Repeat("\u3000", 8), false},  // blank: ideographic spaces
      {" 1234567", true},            // counted before trimming
      {"  pass  ", true},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(ValidatePassword(c.password)) << c.password;
      continue;
    }
    try {
      ValidatePassword(c.password);
      ADD_FAILURE() << "accepted: " << c.password;
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, kErrPasswordLength)) << c.password;
      EXPECT_STREQ(e.what(), "密码长度需为 8-72 个字符");
    }
  }
}

TEST(Password, HashesAgreeWithThePeer) {
  ASSERT_TRUE(PeerAvailable("bcrypt")) << "python3-bcrypt is not installed";
  const char* check =
      "import sys, bcrypt; print(bcrypt.checkpw(sys.argv[2].encode(), sys.argv[1].encode()))";
  for (std::string pw : {std::string("velok572"), std::string("密码是八个字符"), Repeat("x", 72)}) {
    std::string hash = HashPassword(pw);
    EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
    EXPECT_EQ(RunPython(check, {hash, pw}).out, "True") << pw;
    EXPECT_EQ(RunPython(check, {hash, pw + "!"}).out, pw.size() == 72 ? "True" : "False");
    EXPECT_TRUE(CheckPassword(hash, pw));
  }
  EXPECT_NE(HashPassword("velok572"), HashPassword("velok572"));  // fresh salt

  for (const char* prefix : {"2b", "2a"}) {
    auto r = RunPython(
        "import sys, bcrypt; print(bcrypt.hashpw(sys.argv[1].encode(), "
        "bcrypt.gensalt(4, prefix=sys.argv[2].encode())).decode())",
        {"Peer-密码-1", prefix});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(CheckPassword(r.out, "Peer-密码-1")) << r.out;
    EXPECT_FALSE(CheckPassword(r.out, "Peer-密码-2")) << r.out;
  }
}

TEST(Password, BadHashesAndUnhashablePasswords) {
  for (const char* hash :
       {"", "velok572", "$2b$10$", "$2b$10$abcdefghijklmnopqrstuv", "$1$salt$hash"}) {
    EXPECT_FALSE(CheckPassword(hash, "velok572")) << hash;
  }
  EXPECT_THROW(HashPassword(Repeat("a", 73)), Error);
  // A zero byte would let bcrypt hash only the text before it.
  EXPECT_THROW(HashPassword(std::string("pass\0word", 9)), Error);
  std::string hash = HashPassword("pass");
  EXPECT_FALSE(CheckPassword(hash, std::string("pass\0word", 9)));
}

// bcrypt runs on its own few threads with a bounded queue: a burst of log-in checks
// holds at most kMaxPendingHashes callers, the rest are refused at once instead of
// waiting.
TEST(Password, HashingPoolIsBoundedAndCheckedOffTheCallersThread) {
  const std::string hash = HashPassword("pool-password");
  constexpr int kCallers = 3 * static_cast<int>(kMaxPendingHashes);
  std::atomic<int> matched{0}, busy{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      try {
        if (CheckPassword(hash, "pool-password")) ++matched;
      } catch (const Error& e) {
        ++(errors::Is(e, kErrHashingBusy) ? busy : other);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(matched + busy, kCallers);
  EXPECT_EQ(other, 0);
  EXPECT_GE(matched, 1);
  EXPECT_LE(matched, kCallers - 1);  // some were refused rather than queued
  EXPECT_GE(busy, 1);
  // The pool is free again afterwards.
  EXPECT_TRUE(CheckPassword(hash, "pool-password"));
  CheckAgainstDummyHash("pool-password");
}

// Every other call waits its turn: a burst of hashes three times the queue is done in
// full, none refused, while the full queue still refuses a log-in's check at once and a
// wait whose deadline has passed.
TEST(Password, HashesBeyondTheQueueWaitTheirTurn) {
  const std::string hash = HashPassword("pool-password");
  constexpr int kCallers = 3 * static_cast<int>(kMaxPendingHashes);
  std::atomic<int> hashed{0}, checked{0}, failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      try {
        Ctx ctx;
        ctx.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        if (i % 2 == 0) {
          if (HashPassword(ctx, "burst-password").starts_with("$2b$10$")) ++hashed;
        } else if (CheckPassword(ctx, hash, "pool-password")) {
          ++checked;
        }
      } catch (const Error&) {
        ++failed;
      }
    });
  }
  // While some wait, the queue is full: the log-in's check and a spent wait are refused.
  bool seen_full = false;
  while (!seen_full && hashed + checked + failed < kCallers) {
    if (HashWaiters() == 0) {
      std::this_thread::yield();
      continue;
    }
    seen_full = true;
    EXPECT_THROW(
        try { CheckPassword(hash, "pool-password"); } catch (const Error& e) {
          EXPECT_TRUE(errors::Is(e, kErrHashingBusy));
          throw;
        },
        Error);
    Ctx spent;
    spent.deadline = std::chrono::steady_clock::now();
    EXPECT_THROW(
        try { HashPassword(spent, "late-password"); } catch (const Error& e) {
          EXPECT_TRUE(errors::Is(e, kErrHashingBusy));
          throw;
        },
        Error);
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(seen_full);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(hashed, kCallers / 2);
  EXPECT_EQ(checked, kCallers / 2);
  EXPECT_EQ(HashWaiters(), 0u);
}

TEST(Password, RandomPasswords) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 500; ++i) {
    std::string pw = RandomPassword();
    ASSERT_EQ(pw.size(), 12u);
    EXPECT_NE(pw.find_first_of("23456789"), std::string::npos) << pw;
    EXPECT_NE(pw.find_first_not_of("23456789"), std::string::npos) << pw;
    EXPECT_EQ(pw.find_first_of("01IOlo"), std::string::npos) << pw;
    EXPECT_EQ(pw.find_first_not_of(kRandomPasswordAlphabet), std::string::npos) << pw;
    EXPECT_NO_THROW(ValidatePassword(pw));
    seen.insert(pw);
    used.insert(pw.begin(), pw.end());
  }
  EXPECT_EQ(seen.size(), 500u);
  // 6000 draws reach every character of the alphabet.
  EXPECT_EQ(used.size(), 56u);
}

}  // namespace
}  // namespace tamrel::auth
