/*
 * Slows down password guessing by locking a key after repeated failures, and limits the places one
 * client holds at once. LimiterKey joins account and address into the key; Fail counts and locks,
 * LockedFor reads the lock, Succeed erases the entry. ClientPlaces::Take hands out a Held whose
 * destructor gives the place back. Each class guards its map with its own mutex.
 */
#include "internal/auth/limiter.hpp"

#include <locale.h>
#include <wctype.h>

#include "internal/auth/utf8_internal.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::auth {
namespace {

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode lower case through the C.UTF-8 character tables, independent of the process
// locale; ASCII only when that locale is missing. Invalid bytes are kept as they are.
std::string ToLower(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = internal::DecodeRune(s, i, &c);
    // A valid one-byte rune is below 0x80, so this is a broken byte. AppendRune would turn it into
    // other bytes.
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];
    } else if (utf8 != locale_t{}) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
    } else {
      AppendRune(out, c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string LimiterAccount(std::optional<uint64_t> user_id, std::string_view account) {
  if (user_id) return "id:" + utils::FormatUint(*user_id);
  return "name:" + ToLower(utils::TrimSpace(account));
}

std::string LimiterKey(std::optional<uint64_t> user_id, std::string_view account,
                       std::string_view client_ip) {
  std::string key = LimiterAccount(user_id, account);
  key += '\0';
  key += client_ip;
  return key;
}

LoginLimiter::LoginLimiter() : LoginLimiter(std::chrono::system_clock::now) {}

LoginLimiter::LoginLimiter(Clock clock, size_t max_entries)
    : clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)), max_(max_entries) {}

LoginLimiter::Duration LoginLimiter::LockedFor(const std::string& key) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  auto it = entries_.find(key);
  if (it == entries_.end() || !(it->second.locked_until > now)) return Duration::zero();
  return it->second.locked_until - now;
}

void LoginLimiter::Fail(const std::string& key, bool account_exists) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    LoginAttempt& a = it->second;
    // Old failures are forgotten, but never while a lock is still running.
    if (now > a.locked_until && now - a.last_failure > kStaleAfter) a = LoginAttempt{};
  } else {
    // Sweeping before the size check lets the freed entries make room for this key. The interval
    // keeps a flood of new keys from scanning the whole map each time.
    if (entries_.size() >= kSweepMinEntries && now - last_sweep_ >= kSweepInterval) {
      SweepLocked(now);
    }
    // A full table ignores new keys of unknown accounts, while existing accounts are still
    // counted, so the map can grow past max_.
    if (!account_exists && entries_.size() >= max_) return;
    it = entries_.emplace(key, LoginAttempt{}).first;
  }
  LoginAttempt& a = it->second;
  ++a.failures;
  a.last_failure = now;
  if (a.failures >= kMaxFailures) {
    a.locked_until = now + kLockDuration;
    // After the lock ends, a full run of kMaxFailures is needed to lock again.
    a.failures = 0;
  }
}

void LoginLimiter::Succeed(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

size_t LoginLimiter::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The caller holds mu_. The condition matches the reset in Fail, so removing an entry loses
// nothing that Fail would have kept.
void LoginLimiter::SweepLocked(TimePoint now) {
  last_sweep_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const LoginAttempt& a = kv.second;
    return a.locked_until < now && now - a.last_failure > kStaleAfter;
  });
}

ClientPlaces::ClientPlaces(int per_client) : per_client_(per_client) {}

ClientPlaces::Held ClientPlaces::Take(std::string_view client) {
  if (per_client_ <= 0) return Held();
  std::lock_guard lock(mu_);
  auto it = held_.try_emplace(std::string(client), 0).first;
  // The limit is at least 1 here, so a fresh entry at 0 passes and a refusal leaves no empty entry
  // behind.
  if (it->second >= per_client_) return Held();
  ++it->second;
  return Held(this, it->first);
}

int ClientPlaces::HeldBy(std::string_view client) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(std::string(client));
  return it == held_.end() ? 0 : it->second;
}

void ClientPlaces::Release(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = held_.find(client);
  if (it == held_.end()) return;
  // Dropping the entry at zero keeps only clients that hold a place in the map.
  if (--it->second <= 0) held_.erase(it);
}

ClientPlaces::Held::~Held() {
  // Release locks mu_, so a Held must not be destroyed under that mutex, nor outlive its
  // ClientPlaces.
  if (owner_ != nullptr) owner_->Release(client_);
}

int LockMinutes(LoginLimiter::Duration remaining) {
  // Never tells a locked user 0 minutes: 59 s gives 1, 60 s gives 2.
  return static_cast<int>(std::chrono::floor<std::chrono::minutes>(remaining).count()) + 1;
}

}  // namespace tamrel::auth
