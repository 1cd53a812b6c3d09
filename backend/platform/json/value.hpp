#pragma once
// Boost.JSON values in and out. Kept apart from writer.hpp because Boost.JSON is a heavy
// header: include this only where documents are parsed or re-encoded.
#include <boost/json/value.hpp>
#include <string_view>

#include "platform/json/writer.hpp"

namespace tamrel::json {

// Parses one JSON document; throws tamrel::Error with the parser's message on bad input.
boost::json::value Parse(std::string_view text);

// Writes `v` with the system's rules. Objects keep their member order unless
// `sort_keys`, which orders the members of every object by key (map-built replies).
void WriteValue(Writer& w, const boost::json::value& v, bool sort_keys = false);
std::string Encode(const boost::json::value& v, bool sort_keys = false);

}  // namespace tamrel::json
