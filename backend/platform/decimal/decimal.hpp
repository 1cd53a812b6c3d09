#pragma once
// An exact decimal number: an arbitrary-precision integer coefficient and a scale, the
// value being coefficient / 10^scale. Money, quantities and hours are kept in it, so it
// never rounds unless asked to (Round, Div, ToFixed).
//
// The coefficient lives inline while it fits 64 bits and moves to a shared, immutable
// Boost cpp_int beyond that; the big-number header stays inside decimal.cpp, so this
// header is cheap to include from every record file.
#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::json {
class Writer;
}

namespace tamrel::decimal {

// Text that is not a number (Parse, ReadJson, FromDouble of NaN or an infinity).
inline const ErrorKind kErrInvalidDecimal{"invalid decimal"};
inline const ErrorKind kErrDivisionByZero{"decimal division by zero"};

class Decimal {
 public:
  // Zero.
  Decimal() = default;
  // Any integer converts exactly (bool excluded).
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Decimal(T v) {  // NOLINT(google-explicit-constructor): integers are decimals
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t)) {
      small_ = static_cast<int64_t>(v);
    } else {
      *this = FromUint64(static_cast<uint64_t>(v));
    }
  }

  // coefficient / 10^scale, e.g. FromScaled(12345, 2) is 123.45. A negative scale
  // multiplies by the matching power of ten.
  static Decimal FromScaled(int64_t coefficient, int32_t scale);
  static Decimal FromUint64(uint64_t v);

  // Strict number text: an optional sign, digits with at most one decimal point (".5"
  // and "5." included) and an optional exponent ("1.5e3", "2E-2"). No spaces, no
  // thousands separators. Throws Error(kErrInvalidDecimal) otherwise, also for an
  // exponent that would make the value longer than about a thousand digits.
  static Decimal Parse(std::string_view text);
  static std::optional<Decimal> TryParse(std::string_view text);

  // The shortest decimal that reads back as `v` (0.1 gives 0.1, not the binary
  // expansion). NaN and infinities throw Error(kErrInvalidDecimal).
  static Decimal FromDouble(double v);

  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }

  // this / divisor rounded half away from zero to `places` decimal places (places may
  // be negative: -1 rounds to tens). Throws Error(kErrDivisionByZero).
  Decimal Div(const Decimal& divisor, int32_t places) const;
  // Rounded half away from zero to `places` decimal places; a value that already has no
  // more places is returned unchanged.
  Decimal Round(int32_t places) const;

  // Values compare by magnitude, whatever their scales: 1.50 == 1.5.
  int Compare(const Decimal& b) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Compare(b) <=> 0;
  }

  int Sign() const;  // -1, 0 or 1
  bool IsZero() const { return Sign() == 0; }
  Decimal Abs() const { return Sign() < 0 ? -*this : *this; }
  // Decimal places as stored (1.5000 has 4); never negative.
  int32_t Scale() const { return scale_; }

  // The exact value without trailing fractional zeros and never with an exponent:
  // 12.5000 gives "12.5", 100.00 gives "100", zero gives "0".
  std::string ToString() const;
  // Rounded half away from zero to `places` and written with exactly that many
  // decimals: ToFixed(2) of 1.005 gives "1.01", of 3 gives "3.00".
  std::string ToFixed(int32_t places) const;
  // The nearest double (infinite beyond the double range).
  double ToDouble() const;

 private:
  struct Big;  // the cpp_int coefficient; defined in decimal.cpp
  friend struct Access;

  int64_t small_ = 0;               // the coefficient while big_ is null
  std::shared_ptr<const Big> big_;  // set only when the coefficient does not fit int64
  int32_t scale_ = 0;
};

// Appends the decimal to `w` as a bare JSON number: its ToString text.
void WriteJson(json::Writer& w, const Decimal& d);

// Reads one JSON value's text as a decimal: a number ("2.30", "1e3"), a string holding
// a number ("\"2.30\"" gives 2.3) or null (nullopt: the caller keeps its value).
// Surrounding JSON white space is allowed; anything else throws
// Error(kErrInvalidDecimal).
std::optional<Decimal> ReadJson(std::string_view json_text);

}  // namespace tamrel::decimal
