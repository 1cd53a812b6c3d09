/*
 * Turns a request body into a JSON object and copies its members into C++ values, checking their
 * types on the way. parseObject does the parsing, bindObject adds the error reply, and the other
 * bind functions build on bindObject. The read functions and requireText answer nothing, so on
 * false their caller must reply. The bind functions have already replied when they give false, so
 * their caller only has to return.
 */
#include "internal/handler/bind.hpp"

#include <limits>

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"
#include "platform/json/value.hpp"

namespace tamrel::handler {
namespace {

bool AbsentOrNull(const boost::json::value* v) { return v == nullptr || v->is_null(); }

// Boost.JSON holds whole numbers as int64 or uint64 and 7.5 as a double, so a double gives no id,
// and neither does -1. Zero passes.
std::optional<uint64_t> AsID(const boost::json::value& v) {
  // Above 2^63 - 1 no record can have the id: the body does not bind.
  if (v.is_uint64()) return v.as_uint64() <= kMaxRecordID ? std::optional(v.as_uint64()) : std::nullopt;
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<uint64_t>(v.as_int64());
  return std::nullopt;
}

}  // namespace

// `out` is replaced only on success. A text such as "[1]" parses but is no object, so it falls
// through to false like a syntax error.
bool parseObject(std::string_view body, boost::json::object* out) {
  try {
    boost::json::value doc = json::Parse(body, {.max_values = kJSONMaxValues});
    if (boost::json::object* obj = doc.if_object()) {
      *out = std::move(*obj);
      return true;
    }
  } catch (const std::exception&) {
    // Not JSON.
  }
  return false;
}

bool bindObject(http::Context& c, boost::json::object* out) {
  try {
    // BodyText runs before parseObject is entered, so what it throws passes by the catch in there
    // and has to be caught here.
    if (parseObject(c.BodyText(), out)) return true;
  } catch (const std::exception&) {
    // Over the limit: the same answer as a wrong shape.
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

// True means that the body is acceptable, not that a value was read, so a default set by the
// caller survives. Use requireText where the member must be there.
bool readText(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = o.if_contains(key);
  if (AbsentOrNull(v)) return true;
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return false;
  out->assign(s->data(), s->size());
  return true;
}

// Passed an empty optional, this lets the caller tell an absent member (still empty) from "" (an
// empty text).
bool readText(const boost::json::object& o, std::string_view key, std::optional<std::string>* out) {
  const boost::json::value* v = o.if_contains(key);
  if (AbsentOrNull(v)) return true;
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return false;
  out->emplace(s->data(), s->size());
  return true;
}

bool readBool(const boost::json::object& o, std::string_view key, bool* out) {
  const boost::json::value* v = o.if_contains(key);
  if (AbsentOrNull(v)) return true;
  if (!v->is_bool()) return false;
  *out = v->as_bool();
  return true;
}

bool readID(const boost::json::object& o, std::string_view key, std::optional<uint64_t>* out) {
  const boost::json::value* v = o.if_contains(key);
  if (AbsentOrNull(v)) return true;
  std::optional<uint64_t> id = AsID(*v);
  if (!id) return false;
  *out = id;
  return true;
}

bool readInt(const boost::json::object& o, std::string_view key, int64_t* out) {
  const boost::json::value* v = o.if_contains(key);
  if (AbsentOrNull(v)) return true;
  // A number above 2^63 - 1 is held as uint64 and a fraction as a double, so this one test refuses
  // both.
  if (!v->is_int64()) return false;
  *out = v->as_int64();
  return true;
}

bool readInt32(const boost::json::object& o, std::string_view key, int* out) {
  // Starts from the current value, so an absent member passes the range check and is stored back
  // unchanged. 2147483648 reads well as int64 but is refused by that check.
  int64_t v = *out;
  if (!readInt(o, key, &v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}

bool bindObjectList(http::Context& c, std::string_view key,
                    const std::function<bool(const boost::json::object&)>& line) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  const boost::json::value* v = o.if_contains(key);
  bool ok = v != nullptr && v->is_array();
  // With `ok` false the loop runs over an empty array, so `v` is not touched when it is null or no
  // array. An empty list in the body succeeds without a call of `line`.
  for (const boost::json::value& e : ok ? v->get_array() : boost::json::array()) {
    // The elements before a bad one have already gone through `line`, so the caller must discard
    // what it gathered when the result is false.
    ok = e.is_object() && line(e.get_object());
    if (!ok) break;
  }
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

bool readIDs(const boost::json::object& o, std::string_view key, std::vector<uint64_t>* out) {
  const boost::json::value* v = o.if_contains(key);
  if (AbsentOrNull(v)) return true;
  const boost::json::array* a = v->if_array();
  if (a == nullptr) return false;
  // Collected aside, so that a bad element leaves `out` as it was. Order and duplicates are kept,
  // and an empty array empties `out`, while null does not.
  std::vector<uint64_t> ids;
  ids.reserve(a->size());
  for (const boost::json::value& e : *a) {
    std::optional<uint64_t> id = AsID(e);
    if (!id) return false;
    ids.push_back(*id);
  }
  *out = std::move(ids);
  return true;
}

// Whole numbers convert without passing through a double. A JSON 0.1 is already a double when it
// gets here, whereas the text "0.1" is parsed as a decimal directly.
bool readDecimal(const boost::json::object& o, std::string_view key, decimal::Decimal* out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  const boost::json::value& v = it->value();
  if (v.is_int64()) {
    *out = decimal::Decimal(v.get_int64());
  } else if (v.is_uint64()) {
    *out = decimal::Decimal::FromUint64(v.get_uint64());
  } else if (v.is_double()) {
    try {
      *out = decimal::Decimal::FromDouble(v.get_double());
    } catch (const std::exception&) {
      return false;
    }
  } else if (v.is_string()) {
    auto d = decimal::Decimal::TryParse(utils::TrimSpace(std::string_view(v.get_string())));
    if (!d) return false;
    *out = *d;
  } else {
    return false;
  }
  return true;
}

bool requireText(const boost::json::object& o, std::string_view key, std::string* out) {
  const boost::json::value* v = o.if_contains(key);
  // Absent, null, another type and "" all end in the same refusal. Nothing is trimmed, so a text
  // of blanks counts as present.
  const boost::json::string* s = v != nullptr ? v->if_string() : nullptr;
  if (s == nullptr || s->empty()) return false;
  out->assign(s->data(), s->size());
  return true;
}

bool bindIDList(http::Context& c, std::string_view key, std::vector<uint64_t>* out) {
  boost::json::object body;
  if (!bindObject(c, &body)) return false;
  // An absent list also gives true, with `out` untouched, so a caller that needs ids must check
  // for an empty list itself.
  if (readIDs(body, key, out)) return true;
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

bool bindSignature(http::Context& c, std::string* out) {
  boost::json::object body;
  if (!bindObject(c, &body)) return false;
  if (readText(body, "signature", out)) return true;
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace tamrel::handler
