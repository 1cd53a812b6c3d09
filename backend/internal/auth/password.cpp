#include "internal/auth/password.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/auth/utf8_internal.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/outside_wait.hpp"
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

  // Runs `fn` on a hashing thread. With the queue full: refuses at once without
  // `wait_until`, else waits for a place until then (refused if none came).
  template <typename R>
  R Run(std::function<R()> fn,
        std::optional<std::chrono::steady_clock::time_point> wait_until = std::nullopt) {
    std::packaged_task<R()> task(std::move(fn));
    std::future<R> done = task.get_future();
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (pending_ < kMaxPendingHashes) {
        ++pending_;
      } else if (!wait_until || !WaitForPlace(lock, *wait_until)) {
        throw Error(kErrHashingBusy);
      }
      queue_.emplace_back([t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    }
    cv_.notify_one();
    // The hashing runs on the hashing threads: the caller only waits.
    OutsideWait wait;
    return done.get();  // rethrows what the task threw
  }

  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_.size();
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
      if (waiters_.empty()) {
        --pending_;
      } else {
        // The place goes to the oldest waiter as it is (pending_ stays), so that a
        // caller that does not wait never takes it from one that does.
        Waiter* w = waiters_.front();
        waiters_.pop_front();
        w->placed = true;
        w->cv.notify_one();
      }
    }
  }

  struct Waiter {
    std::condition_variable cv;
    bool placed = false;
  };

  // With mu_ held and the queue full: true once a finished job handed this caller its
  // place, false at `until` without one. The caller only waits meanwhile.
  bool WaitForPlace(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until) {
    OutsideWait wait;
    Waiter me;
    waiters_.push_back(&me);
    while (!me.placed) {
      if (me.cv.wait_until(lock, until) == std::cv_status::timeout && !me.placed) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        return false;
      }
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;           // queued and running
  std::deque<Waiter*> waiters_;  // oldest first; only while pending_ is kMaxPendingHashes
};

std::chrono::steady_clock::time_point WaitUntil(const Ctx& ctx) {
  return std::min(ctx.deadline, std::chrono::steady_clock::now() + kMaxHashWait);
}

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

std::string HashPassword(const Ctx& ctx, std::string_view password) {
  return HashPool::Get().Run<std::string>(
      [password] { return crypto::BcryptHash(password, kPasswordHashCost); }, WaitUntil(ctx));
}

std::string HashPassword(std::string_view password) {
  return HashPassword(Ctx::Background(), password);
}

namespace {

bool Check(std::string_view hash, std::string_view password,
           std::optional<std::chrono::steady_clock::time_point> wait_until) {
  return HashPool::Get().Run<bool>(
      [hash, password] {
        checks_run.fetch_add(1, std::memory_order_relaxed);
        return crypto::BcryptVerify(hash, password);
      },
      wait_until);
}

}  // namespace

bool CheckPassword(std::string_view hash, std::string_view password) {
  return Check(hash, password, std::nullopt);
}

bool CheckPassword(const Ctx& ctx, std::string_view hash, std::string_view password) {
  return Check(hash, password, WaitUntil(ctx));
}

size_t HashWaiters() { return HashPool::Get().Waiting(); }

uint64_t PasswordChecksRun() { return checks_run.load(std::memory_order_relaxed); }

void CheckAgainstDummyHash(std::string_view password) { CheckPassword(kDummyHash, password); }

void ValidatePassword(std::string_view password) {
  if (utils::TrimSpace(password).empty() || internal::RuneCount(password) < kMinPasswordChars ||
      password.size() > kMaxPasswordBytes) {
    throw Error(kErrPasswordLength);
  }
}

}  // namespace tamrel::auth
