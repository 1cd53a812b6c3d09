#pragma once
// Reading JSON request bodies member by member. A body that is not a JSON object, or a
// member of the wrong type, is the caller's "参数错误"; absent and null members leave the
// target as it was. Only handler files include this (it pulls in Boost.JSON).
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decimal/decimal.hpp"
#include "platform/http/context.hpp"

namespace tamrel::handler {

// The byte limit of the administration routes' JSON bodies: room for a 512 KiB
// signature image in base64.
inline constexpr uint64_t kJSONBodyLimit = 1u << 20;
// The values a JSON body may hold (arrays, objects and scalars at any depth; the members
// of an id list are one each). Counted before the body is built, so that a body of a
// megabyte never costs more than a few megabytes, however it is shaped.
inline constexpr uint64_t kJSONMaxValues = kJSONBodyLimit / 16;

// `body` as a JSON object; false (nothing answered) when it is not one or holds more
// than kJSONMaxValues values.
bool parseObject(std::string_view body, boost::json::object* out);

// The body as a JSON object; answers 10001 "参数错误" and gives false otherwise (also for
// a body over the route's limit).
bool bindObject(http::Context& c, boost::json::object* out);

// Member readers: true when the member is absent, null or of the right type (then
// stored); false for any other type.
bool readText(const boost::json::object& o, std::string_view key, std::string* out);
bool readText(const boost::json::object& o, std::string_view key, std::optional<std::string>* out);
bool readBool(const boost::json::object& o, std::string_view key, bool* out);
// A non-negative integer (a JSON number without fraction, at most kMaxRecordID of
// query.hpp: no record has a larger id).
bool readID(const boost::json::object& o, std::string_view key, std::optional<uint64_t>* out);
// A decimal: a JSON number, or a text holding one (blanks around it allowed).
bool readDecimal(const boost::json::object& o, std::string_view key, decimal::Decimal* out);
// A signed 64-bit integer; fractions and numbers beyond 64 bits are refused.
bool readInt(const boost::json::object& o, std::string_view key, int64_t* out);
// An array of non-negative integers (JSON numbers without fraction, at most kMaxRecordID).
bool readIDs(const boost::json::object& o, std::string_view key, std::vector<uint64_t>* out);

// The id list `key` of a JSON object body; answers 10001 "参数错误" and gives false when
// the body or the member does not bind.
bool bindIDList(http::Context& c, std::string_view key, std::vector<uint64_t>* out);
// The text "signature" of a JSON object body (absent or null: empty); answers 10001
// "参数错误" and gives false otherwise.
bool bindSignature(http::Context& c, std::string* out);

// A whole number within the range of int (a line number).
bool readInt32(const boost::json::object& o, std::string_view key, int* out);

// The list `key` of a JSON object body, each element an object that `line` reads (giving
// false for a member of the wrong type). A body without the list is refused rather than
// read as an empty list: for a sheet save that would wipe the sheet. Answers 10001
// "参数错误" and gives false on any failure.
bool bindObjectList(http::Context& c, std::string_view key,
                    const std::function<bool(const boost::json::object&)>& line);

// A text member that is present and not empty.
bool requireText(const boost::json::object& o, std::string_view key, std::string* out);

}  // namespace tamrel::handler
