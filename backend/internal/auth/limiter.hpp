#pragma once
// The login limiter: an in-memory table that locks a limiter key (an account from one
// client address) for 10 minutes after 10 consecutive failed log-ins.
//
// A log-in asks LockedFor before it checks the password and reports the outcome with
// Fail or Succeed afterwards; each call takes the limiter's lock for its whole run, and
// the password check runs outside it. Concurrent attempts on one key are therefore counted
// one by one but may all pass the lock test before the count reaches 10.
//
// The table is bounded: entries of unknown accounts stop at the bound (100000), and a
// sweep removes stale entries when a new key arrives while the table holds at least 10000
// entries, at most once a minute. The table starts empty with every process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamrel::auth {

// The account part of a limiter key: "id:<user id>" when the account exists, so that
// every spelling that finds the user counts together; else "name:" and the account text
// trimmed of white space and lower-cased.
std::string LimiterAccount(std::optional<uint64_t> user_id, std::string_view account);
// The limiter key: the account part, one zero byte and the client address.
std::string LimiterKey(std::optional<uint64_t> user_id, std::string_view account,
                       std::string_view client_ip);

class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  // Failures in a row that lock a key, and how long the lock lasts.
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::minutes kLockDuration{10};
  // A failure more than this after the previous one (outside a lock) starts a new series.
  static constexpr std::chrono::minutes kStaleAfter{10};
  static constexpr size_t kDefaultMaxEntries = 100000;
  static constexpr size_t kSweepMinEntries = 10000;
  static constexpr std::chrono::seconds kSweepInterval{60};

  // An empty limiter on the system clock with the bound 100000.
  LoginLimiter();
  // An empty limiter on `clock`, bounding entries of unknown accounts at `max_entries`.
  explicit LoginLimiter(Clock clock, size_t max_entries = kDefaultMaxEntries);

  LoginLimiter(const LoginLimiter&) = delete;
  LoginLimiter& operator=(const LoginLimiter&) = delete;

  // The time left of the key's lock; zero when it is not locked.
  Duration LockedFor(const std::string& key);
  // Counts a failed log-in of `key`; the tenth failure in a row locks it. When the table
  // is full, only keys of existing accounts are still recorded.
  void Fail(const std::string& key, bool account_exists);
  // A successful log-in: the key's entry is removed.
  void Succeed(const std::string& key);

  // Entries currently held.
  size_t Size() const;

 private:
  struct LoginAttempt {
    int failures = 0;        // consecutive failures since the last lock or reset
    TimePoint last_failure;  // the latest failure
    TimePoint locked_until;  // end of the current lock; the zero time when never locked
  };

  // Removes the entries that are neither locked nor failed within kStaleAfter. The lock
  // must be held.
  void SweepLocked(TimePoint now);

  mutable std::mutex mu_;
  Clock clock_;
  size_t max_;
  std::unordered_map<std::string, LoginAttempt> entries_;
  TimePoint last_sweep_;  // the zero time until the first sweep
};

// Places in the shared password-hashing queue, counted per client address: one address
// holds at most `per_client` of them at a time, so that a flood of log-ins from one
// address (each for a new account name, which the limiter never locks) cannot fill the
// queue that every other log-in waits in. Entries exist only while places are held.
class ClientPlaces {
 public:
  explicit ClientPlaces(int per_client);

  ClientPlaces(const ClientPlaces&) = delete;
  ClientPlaces& operator=(const ClientPlaces&) = delete;

  // A place taken by Take; given back when it goes out of scope. Empty (false) when the
  // address already held all of its places.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept : owner_(o.owner_), client_(std::move(o.client_)) {
      o.owner_ = nullptr;
    }
    Held& operator=(Held&&) = delete;
    ~Held();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ClientPlaces;
    Held(ClientPlaces* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
    ClientPlaces* owner_ = nullptr;
    std::string client_;
  };

  // One more place for `client`, or an empty Held when it holds `per_client` already.
  Held Take(std::string_view client);

  // Places `client` holds now.
  int HeldBy(std::string_view client) const;

 private:
  void Release(const std::string& client);

  mutable std::mutex mu_;
  const int per_client_;
  std::unordered_map<std::string, int> held_;
};

// The minutes a locked-out user is told to wait: the whole minutes of `remaining`, cut
// down, plus 1 (30 s gives 1, 9 min 59 s gives 10).
int LockMinutes(LoginLimiter::Duration remaining);

}  // namespace tamrel::auth
