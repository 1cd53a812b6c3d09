#include "internal/auth/password.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/auth/utf8_internal.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/bcrypt.hpp"
#include "platform/crypto/random.hpp"

namespace tamrel::auth {
namespace {

constexpr size_t kMinPasswordChars = 8;
constexpr size_t kMaxPasswordBytes = 72;

std::atomic<uint64_t> checks_run{0};

// A cost-10 hash of a random text nobody kept.
constexpr std::string_view kDummyHash =
    "$2b$10$NTzN5HZHhY/UdszMEe/jP.VYEu9tRI4hQZNGw5OoHK4yNZOeL3Foi";

// The hashing threads and their bounded queue; built on first use and kept for the life
// of the process (its threads never end, so it is never destroyed).
class HashPool {
 public:
  static HashPool& Get() {
    static HashPool* pool = new HashPool(kHashThreads);
    return *pool;
  }

  template <typename R>
  R Run(std::function<R()> fn) {
    std::packaged_task<R()> task(std::move(fn));
    std::future<R> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_ >= kMaxPendingHashes) throw Error(kErrHashingBusy);
      ++pending_;
      queue_.emplace_back([t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    }
    cv_.notify_one();
    return done.get();  // rethrows what the task threw
  }

 private:
  explicit HashPool(int threads) {
    for (int i = 0; i < threads; ++i) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
      std::lock_guard<std::mutex> lock(mu_);
      --pending_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;  // queued and running
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string RandomPassword() {
  static_assert(kRandomPasswordAlphabet.size() == 56);
  for (;;) {
    std::string password(kRandomPasswordLength, '\0');
    for (char& c : password) {
      c = kRandomPasswordAlphabet[crypto::RandomBelow(kRandomPasswordAlphabet.size())];
    }
    if (std::any_of(password.begin(), password.end(), IsDigit) &&
        std::any_of(password.begin(), password.end(), IsLetter)) {
      return password;
    }
  }
}

std::string HashPassword(std::string_view password) {
  return HashPool::Get().Run<std::string>(
      [password] { return crypto::BcryptHash(password, kPasswordHashCost); });
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  return HashPool::Get().Run<bool>([hash, password] {
    checks_run.fetch_add(1, std::memory_order_relaxed);
    return crypto::BcryptVerify(hash, password);
  });
}

uint64_t PasswordChecksRun() { return checks_run.load(std::memory_order_relaxed); }

void CheckAgainstDummyHash(std::string_view password) { CheckPassword(kDummyHash, password); }

void ValidatePassword(std::string_view password) {
  if (utils::TrimSpace(password).empty() || internal::RuneCount(password) < kMinPasswordChars ||
      password.size() > kMaxPasswordBytes) {
    throw Error(kErrPasswordLength);
  }
}

}  // namespace tamrel::auth
