#pragma once
// Dates and times as the system writes them. Times are system-clock instants shown in
// the process's local zone unless an offset is given; the default-constructed instant
// stands for "no time" (the zero time) and formats as the empty text.
#include <chrono>
#include <string>

namespace tamrel::utils {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 with seconds and the zone offset ("Z" for UTC); empty for the zero time.
std::string FormatRFC3339(Time t);
std::string FormatRFC3339(Time t, std::chrono::seconds utc_offset);

// The current local time as "YYYY-MM-DD HH:MM:SS".
std::string Now();

}  // namespace tamrel::utils
