#pragma once
// Boost.JSON values in and out. Kept apart from writer.hpp because Boost.JSON is a heavy
// header: include this only where documents are parsed or re-encoded.
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/base/error.hpp"

#include "platform/json/writer.hpp"

namespace tamrel::json {

// Parses one JSON document; throws tamrel::Error with the parser's message on bad input.
boost::json::value Parse(std::string_view text);

// The document holds more values than its reader allows.
inline const ErrorKind kErrTooManyValues{"json: too many values"};

struct ParseLimits {
  // Values at any depth: arrays, objects and scalars (keys are not counted). A value
  // costs several times its text once parsed; this bounds that cost by the count.
  uint64_t max_values = std::numeric_limits<uint64_t>::max();
  size_t max_depth = 32;  // nested arrays and objects
};

// Parses within `limits`: the document is first read through without being kept, and
// refused with Error(kErrTooManyValues) as soon as the count passes the limit, so memory
// never grows with a document beyond it.
boost::json::value Parse(std::string_view text, const ParseLimits& limits);

// Writes `v` with the system's rules. Objects keep their member order unless
// `sort_keys`, which orders the members of every object by key (map-built replies).
void WriteValue(Writer& w, const boost::json::value& v, bool sort_keys = false);
std::string Encode(const boost::json::value& v, bool sort_keys = false);

}  // namespace tamrel::json
