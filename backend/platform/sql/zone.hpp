#pragma once
// A time zone for reading and writing wall-clock times (MySQL DATETIME has no zone):
// UTC, the process's local zone, or a named zone of the system's zone database.
#include <chrono>
#include <memory>
#include <string>

#include "platform/sql/value.hpp"

namespace tamrel::sql {

class Zone {
 public:
  static Zone Utc();
  static Zone Local();
  // "" and "UTC" give UTC, "Local" the local zone, else the named zone; throws
  // tamrel::Error "unknown time zone <name>".
  static Zone Load(const std::string& name);

  // "UTC", "Local" or the zone's name.
  const std::string& name() const { return name_; }
  // The wall-clock time in this zone at `t`, as a time point whose epoch is the local
  // midnight of 1970-01-01.
  std::chrono::sys_time<std::chrono::microseconds> ToLocal(Time t) const;
  // The inverse: the point in time of a wall-clock time in this zone (a time in a
  // daylight-saving gap or overlap takes the earlier offset). The wall clock of the year-1
  // zero time (0001-01-01 00:00:00) gives the zero time; any other time that a Time
  // cannot hold throws tamrel::Error rather than wrap round into another year.
  Time FromLocal(std::chrono::sys_time<std::chrono::microseconds> local) const;

 private:
  enum class Kind { kUtc, kLocal, kNamed };
  Zone(Kind k, std::string name, const void* tz) : kind_(k), name_(std::move(name)), tz_(tz) {}
  Kind kind_;
  std::string name_;
  const void* tz_;  // date::time_zone of a named zone
};

}  // namespace tamrel::sql
