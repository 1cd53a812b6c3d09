#pragma once
// Values that travel between C++ and the database: statement arguments and result cells.
//
// A Value is null, a signed or unsigned 64-bit integer, a double, a boolean, a text, a
// blob (bytes that may hold zeros), a point in time or a calendar date. Decimals travel
// as text on every back end, so that no digit is lost to a floating-point column type.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tamrel::sql {

// Bytes that are not text. Bound as a blob (bytea, BLOB, VARBINARY).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// A point in time. The databases keep microseconds; finer parts are cut when bound.
// It counts nanoseconds in 64 bits, so it holds the years 1677 to 2262 only.
using Time = std::chrono::system_clock::time_point;
// The zero time: the default instant, which a record holds while a time is unset. It is
// written as "0001-01-01T00:00:00Z" (as Go programs write their zero time) and the
// first instant of the year 1 reads back as it.
inline constexpr Time kZeroTime{};
// A calendar day without a time of day or a zone.
using Date = std::chrono::year_month_day;

class Value {
 public:
  enum class Type { kNull, kInt, kUint, kDouble, kBool, kText, kBlob, kTime, kDate };

  Value() = default;
  Value(std::nullptr_t) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) {
    if (v != nullptr) v_ = std::string(v);
  }
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  Value(Time v) : v_(v) {}
  Value(Date v) : v_(v) {}
  template <typename T>
    requires std::constructible_from<Value, const T&>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }

  // Direct access; the type must match (see type()).
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const Blob& blob() const { return std::get<Blob>(v_); }
  Time time() const { return std::get<Time>(v_); }
  Date date() const { return std::get<Date>(v_); }

  // Conversions used by the row getters. Each throws tamrel::Error when the value is
  // null or cannot be read as the asked type (a text that is not a number, a negative
  // number read as unsigned, an integer out of range).
  int64_t ToInt64() const;
  uint64_t ToUint64() const;
  double ToDouble() const;
  bool ToBool() const;
  std::string ToText() const;  // numbers are formatted, blobs give their bytes
  Blob ToBlob() const;
  Time ToTime() const;  // texts are parsed; a text without a zone is UTC
  Date ToDate() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Blob, Time, Date> v_;
};

// One statement argument: a value, or a list of values that a "?" expands to, as in
// "id IN ?" (or "id IN (?)"), which becomes "id IN (?,?,?)". An empty list expands to
// (NULL), which matches nothing; note that "NOT IN" an empty list then matches nothing
// too, so guard that case in the caller.
class Arg {
 public:
  template <typename T>
    requires std::constructible_from<Value, T&&>
  Arg(T&& v) : value_(std::forward<T>(v)) {}
  template <typename T>
    requires std::constructible_from<Value, const T&>
  Arg(const std::vector<T>& list) : is_list_(true) {
    list_.reserve(list.size());
    for (const auto& x : list) list_.emplace_back(x);
  }
  Arg(const Value& v) : value_(v) {}

  static Arg List(std::vector<Value> items) {
    Arg a{Value()};
    a.is_list_ = true;
    a.list_ = std::move(items);
    return a;
  }

  bool is_list() const { return is_list_; }
  const Value& value() const { return value_; }
  const std::vector<Value>& list() const { return list_; }

 private:
  Value value_;
  bool is_list_ = false;
  std::vector<Value> list_;
};

using Args = std::vector<Arg>;

// Time texts. Accepted: "YYYY-MM-DD", "YYYY-MM-DD[ T]HH:MM[:SS[.fraction]]" with an
// optional zone "Z", "+HH", "+HH:MM", "+HHMM" (or with "-"), and the same with a blank
// before the zone. A text without a zone is read in the zone `default_offset` east of
// UTC. Gives nullopt for anything else.
//
// An instant outside what a Time holds is never wrapped round: the first instant of the
// year 1 (UTC) gives the zero time, and any other gives nullopt, like a malformed text.
std::optional<Time> ParseTime(std::string_view text,
                              std::chrono::seconds default_offset = std::chrono::seconds(0));
// The Time of an instant given as whole seconds since 1970 plus a fraction (any sign),
// by the same rule: nullopt when it lies outside what a Time holds, except the first
// instant of the year 1, which gives the zero time.
std::optional<Time> TimeFromSeconds(std::chrono::sys_seconds secs,
                                    std::chrono::nanoseconds frac = std::chrono::nanoseconds(0));
std::optional<Date> ParseDate(std::string_view text);
// "2006-01-02 15:04:05.999999-07:00": microseconds with trailing zeros dropped, in the
// zone `offset` east of UTC.
std::string FormatTime(Time t, std::chrono::seconds offset);
std::string FormatDate(Date d);
// The offset of the process's local zone at `t` (daylight saving included).
std::chrono::seconds LocalOffset(Time t);

// Text in double quotes, with quotes, backslashes and control characters escaped, for
// error messages that name outside text.
std::string Quote(std::string_view s);

}  // namespace tamrel::sql
