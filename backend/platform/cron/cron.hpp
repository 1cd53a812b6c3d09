#pragma once
// Cron schedules: the five-field syntax (minute, hour, day of month, month, day of
// week; lists, ranges, steps, month and weekday names) or a descriptor ("@yearly",
// "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly",
// "@every <duration>"), optionally after a zone prefix "CRON_TZ=<zone> " or "TZ=<zone> ".
// Without a prefix the schedule runs in the process's local time.
//
// When both day of month and day of week are restricted, a day matching either runs
// (the classic cron rule); a field written "*" leaves only the other one to decide.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrel::cron {

using Clock = std::chrono::system_clock;

class Schedule {
 public:
  Schedule() = default;

  // The first activation strictly after `t`; Clock::time_point::max() when there is
  // none within five years (for example "0 0 30 2 *").
  Clock::time_point Next(Clock::time_point t) const;

  // The zone named by the prefix; empty for local time.
  const std::string& zone() const { return zone_name_; }

 private:
  friend Schedule Parse(std::string_view expr);

  uint64_t minute_ = 0;  // bit per value
  uint64_t hour_ = 0;
  uint64_t dom_ = 0;
  uint64_t month_ = 0;
  uint64_t dow_ = 0;  // 0 = Sunday
  bool dom_star_ = false;
  bool dow_star_ = false;
  std::chrono::nanoseconds every_{0};  // "@every": constant delay, whole seconds
  std::string zone_name_;
  const void* zone_ = nullptr;  // the named zone's rules
};

// Throws tamrel::Error with the reason when `expr` is not a valid schedule.
Schedule Parse(std::string_view expr);

}  // namespace tamrel::cron
