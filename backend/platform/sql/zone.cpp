// The named zones come from the date library's view of the system's zone database; it
// is included here only, with the setting its library was built with.
#define USE_OS_TZDB 1
#include "platform/sql/zone.hpp"

#include <date/tz.h>
#include <time.h>

#include "platform/base/error.hpp"

namespace tamrel::sql {

using std::chrono::microseconds;
using std::chrono::seconds;
using LocalMicros = std::chrono::sys_time<microseconds>;

Zone Zone::Utc() { return Zone(Kind::kUtc, "UTC", nullptr); }
Zone Zone::Local() { return Zone(Kind::kLocal, "Local", nullptr); }

Zone Zone::Load(const std::string& name) {
  if (name.empty() || name == "UTC") return Utc();
  if (name == "Local") return Local();
  try {
    const date::time_zone* tz = date::locate_zone(name);
    return Zone(Kind::kNamed, name, tz);
  } catch (const std::exception&) {
    throw Error("unknown time zone " + name);
  }
}

LocalMicros Zone::ToLocal(Time t) const {
  auto us = std::chrono::floor<microseconds>(t);
  switch (kind_) {
    case Kind::kUtc: return us;
    case Kind::kLocal: return us + LocalOffset(t);
    case Kind::kNamed: {
      auto* tz = static_cast<const date::time_zone*>(tz_);
      auto info = tz->get_info(date::sys_seconds(std::chrono::floor<seconds>(us).time_since_epoch()));
      return us + info.offset;
    }
  }
  return us;
}

namespace {

// The instant `utc` as a Time; one that a Time cannot hold is refused rather than wrapped
// round (the first instant of the year 1 is the zero time).
Time Narrow(LocalMicros utc) {
  const auto secs = std::chrono::floor<seconds>(utc);
  if (auto t = TimeFromSeconds(secs, utc - secs)) return *t;
  throw Error("time out of range: " + FormatDate(Date(std::chrono::floor<std::chrono::days>(utc))));
}

}  // namespace

Time Zone::FromLocal(LocalMicros local) const {
  // The zero time's wall clock in any zone, as a zone-less column keeps it.
  if (local == LocalMicros(std::chrono::sys_days(std::chrono::year(1) / 1 / 1))) return kZeroTime;
  switch (kind_) {
    case Kind::kUtc: return Narrow(local);
    case Kind::kLocal: {
      auto secs = std::chrono::floor<seconds>(local);
      auto frac = local - secs;
      time_t lt = static_cast<time_t>(secs.time_since_epoch().count());
      struct tm tm;
      gmtime_r(&lt, &tm);  // the wall-clock fields
      tm.tm_isdst = -1;
      time_t utc = mktime(&tm);
      return Narrow(LocalMicros(seconds(utc)) + frac);
    }
    case Kind::kNamed: {
      auto* tz = static_cast<const date::time_zone*>(tz_);
      auto lt = date::local_time<microseconds>(local.time_since_epoch());
      auto info = tz->get_info(date::floor<seconds>(lt));
      seconds off = info.first.offset;
      return Narrow(local - off);
    }
  }
  return Time();
}

}  // namespace tamrel::sql
