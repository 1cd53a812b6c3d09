/*
 * Reads members of a parsed JSON body into a record in two passes. BindMembers first looks up each
 * visible column by its JSON name and has Convert check the value against the column's kind; only
 * when all have converted does it store them through FromValue. An error therefore leaves the
 * record unchanged.
 */
#include "platform/orm/json_bind.hpp"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.hpp"

namespace tamrel::orm {

namespace {

// Never returns, which is why ToInt and ToUint can end with a call to it. The message uses the
// JSON name, the one the sender of the body knows.
[[noreturn]] void Refuse(const Column& c, std::string_view want) {
  throw Error(fmt::format("json: member \"{}\" must be {}", c.json, want));
}

int64_t ToInt(const Column& c, const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  Refuse(c, "an integer");
}

uint64_t ToUint(const Column& c, const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // The usual path for parsed bodies: Boost.JSON holds 5 as a signed integer and uses the unsigned
  // form only above INT64_MAX. A value of -1 matches no branch and is refused.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  if (v.is_double()) {
    double d = v.get_double();
    if (d >= 0 && d == static_cast<double>(static_cast<uint64_t>(d)))
      return static_cast<uint64_t>(d);
  }
  Refuse(c, "a non-negative integer");
}

// The member as the value FromValue stores; nullopt: keep the record's value.
std::optional<sql::Value> Convert(const Column& c, const boost::json::value& v) {
  if (v.is_null()) {
    // An empty sql::Value clears an optional member. Plain times are excepted, so null leaves them
    // alone like other plain members.
    if (IsNullableKind(c.kind) && c.kind != Kind::kTime) return sql::Value();
    return std::nullopt;  // null leaves a plain member as it is
  }
  switch (c.kind) {
    case Kind::kInt: {
      int64_t n = ToInt(c, v);
      // Checked here because the value travels as 64 bits: 3000000000 passes ToInt but does not
      // fit the record's int.
      if (n < INT32_MIN || n > INT32_MAX) Refuse(c, "an integer in range");
      return sql::Value(n);
    }
    case Kind::kInt64:
    case Kind::kOptInt64:
      return sql::Value(ToInt(c, v));
    case Kind::kUint64:
    case Kind::kOptUint64:
      return sql::Value(ToUint(c, v));
    case Kind::kBool:
      if (!v.is_bool()) Refuse(c, "a boolean");
      return sql::Value(v.get_bool());
    case Kind::kDouble:
      if (!v.is_number()) Refuse(c, "a number");
      return sql::Value(v.to_number<double>());
    case Kind::kString:
    case Kind::kOptString:
    case Kind::kLongText:
      if (!v.is_string()) Refuse(c, "a string");
      return sql::Value(std::string(v.get_string()));
    case Kind::kDecimal:
    case Kind::kOptDecimal: {
      std::optional<Decimal> d;
      try {
        // Turning the value back into text lets one reader take both 2.3 and "2.30". Its error is
        // replaced by one that names the member.
        d = decimal::ReadJson(boost::json::serialize(v));
      } catch (const Error&) {
        Refuse(c, "a number");
      }
      if (!d) return std::nullopt;
      return sql::Value(d->ToString());
    }
    case Kind::kTime:
    case Kind::kOptTime: {
      if (!v.is_string()) Refuse(c, "a date-time text");
      auto t = sql::ParseTime(std::string_view(v.get_string()), sql::LocalOffset(Time{}));
      if (!t) Refuse(c, "a date-time text");
      return sql::Value(*t);
    }
    case Kind::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> BindMembers(const TableDesc& t, void* rec,
                                     const boost::json::object& body) {
  std::vector<std::pair<const Column*, sql::Value>> pending;
  std::vector<std::string> present;
  for (const auto& c : t.columns()) {
    if (c.hidden || !c.Mapped()) continue;
    auto it = body.find(c.json);
    if (it == body.end()) continue;
    // Recorded before conversion, so a null that leaves the value alone still counts as present.
    // The list holds column names, in column order rather than body order.
    present.push_back(c.name);
    if (auto v = Convert(c, it->value())) pending.emplace_back(&c, std::move(*v));
  }
  // Only now, when every member converted, is the record touched.
  for (auto& [c, v] : pending) FromValue(rec, *c, v);
  return present;
}

}  // namespace tamrel::orm
