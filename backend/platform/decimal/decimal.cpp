/*
 * Does exact decimal arithmetic on a coefficient and a scale, with an int64 form for small
 * coefficients and a cpp_int form for the rest. Results pass through Access::Make, which folds
 * negative scales, checks the upper bound and picks the form, so a result that shrinks back into
 * 64 bits becomes inline again. Addition, subtraction, negation and comparison try the inline form
 * first and fall back to cpp_int. Division and rounding share one half-away-from-zero helper. Text
 * output starts from the bare digits of the coefficient and places the point afterwards, while
 * JSON and double conversions go through the text form.
 */
#include "platform/decimal/decimal.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/json/writer.hpp"

namespace tamrel::decimal {

using boost::multiprecision::cpp_int;

struct Decimal::Big {
  cpp_int v;
};

namespace {

// Exponents in number text are bounded so that a short text such as "1e999999999"
// cannot ask for a billion-digit number.
constexpr int64_t kMaxExponent = 1000;
constexpr int32_t kMaxScale = std::numeric_limits<int32_t>::max();

// Needs n >= 0, since a negative n would pass the size test and index before the table; callers
// test the sign first. Powers up to 10^63 come from a table built once. A larger one lives in a
// per-thread slot that the next such call overwrites, so use the reference before calling again
// and do not keep it.
const cpp_int& Pow10(int64_t n) {
  static const std::array<cpp_int, 64> kSmall = [] {
    std::array<cpp_int, 64> a;
    a[0] = 1;
    for (size_t i = 1; i < a.size(); ++i) a[i] = a[i - 1] * 10;
    return a;
  }();
  if (n < static_cast<int64_t>(kSmall.size())) return kSmall[n];
  thread_local cpp_int big;
  big = boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
  return big;
}

// q = num / den rounded half away from zero; den != 0.
cpp_int DivRoundHalfAway(const cpp_int& num, const cpp_int& den) {
  cpp_int q, r;
  boost::multiprecision::divide_qr(num, den, q, r);  // truncates toward zero
  if (r != 0) {
    cpp_int twice = abs(r) * 2;
    // The step is taken from the signs of the operands, not of q, because q may be 0: 5 / 10 gives
    // q = 0, r = 5, and 10 >= 10 moves it to 1.
    if (twice >= abs(den)) q += (num.sign() == den.sign()) ? 1 : -1;
  }
  return q;
}

[[noreturn]] void ThrowInvalid(std::string_view text) {
  // Only the first 64 bytes are quoted, so a huge input does not make a huge message.
  constexpr size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  throw Error(kErrInvalidDecimal, fmt::format("invalid decimal text \"{}\"", shown));
}

// Takes int64 so that callers can add or subtract int32 scales without overflow before the check.
// Only the upper bound is tested; Make has already removed negative scales.
int32_t CheckedScale(int64_t s) {
  if (s > kMaxScale) throw Error(kErrInvalidDecimal, "decimal scale out of range");
  return static_cast<int32_t>(s);
}

}  // namespace

// Conversion between the two coefficient forms, in one place.
struct Access {
  static cpp_int Coef(const Decimal& d) { return d.big_ ? d.big_->v : cpp_int(d.small_); }

  // Builds a decimal from any coefficient; a negative scale is folded into it.
  static Decimal Make(cpp_int c, int64_t scale) {
    // Keeps the stored scale non-negative, which Digits and Place rely on: coefficient 15 with
    // scale -2 becomes 1500 with scale 0.
    if (scale < 0) {
      c *= Pow10(-scale);
      scale = 0;
    }
    Decimal d;
    d.scale_ = CheckedScale(scale);
    // big_ is set only when the value does not fit int64. The fast paths read small_ whenever big_
    // is null, so both bounds must be tested before the narrowing cast.
    if (c >= std::numeric_limits<int64_t>::min() && c <= std::numeric_limits<int64_t>::max()) {
      d.small_ = static_cast<int64_t>(c);
    } else {
      d.big_ = std::make_shared<const Decimal::Big>(Decimal::Big{std::move(c)});
    }
    return d;
  }

  static bool Small(const Decimal& d) { return !d.big_; }
  static int64_t SmallCoef(const Decimal& d) { return d.small_; }
  static int32_t ScaleOf(const Decimal& d) { return d.scale_; }

  // Both coefficients at the larger of the two scales.
  static void Align(const Decimal& a, const Decimal& b, cpp_int& ca, cpp_int& cb, int32_t& s) {
    // Going to the larger scale only multiplies, so nothing is lost: 1.25 and 3 become 125 and 300
    // at scale 2.
    s = std::max(a.scale_, b.scale_);
    ca = Coef(a);
    cb = Coef(b);
    if (a.scale_ < s) ca *= Pow10(s - a.scale_);
    if (b.scale_ < s) cb *= Pow10(s - b.scale_);
  }

  // Decimal digits of the magnitude of the coefficient, and its sign.
  static std::string Digits(const Decimal& d, bool& negative) {
    if (!d.big_) {
      negative = d.small_ < 0;
      // Magnitude through unsigned arithmetic so that INT64_MIN works too.
      uint64_t m = negative ? 0 - static_cast<uint64_t>(d.small_) : static_cast<uint64_t>(d.small_);
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, m);
      return std::string(buf, r.ptr);
    }
    negative = d.big_->v.sign() < 0;
    // abs yields a Boost expression, so it is turned into a cpp_int before str() is called.
    return cpp_int(abs(d.big_->v)).str();
  }
};

Decimal Decimal::FromScaled(int64_t coefficient, int32_t scale) {
  return Access::Make(cpp_int(coefficient), scale);
}

Decimal Decimal::FromUint64(uint64_t v) { return Access::Make(cpp_int(v), 0); }

std::optional<Decimal> Decimal::TryParse(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;  // integer and fraction digits, leading zeros dropped
  int64_t frac_digits = 0;
  bool seen_digit = false, seen_point = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
      // Dropping leading zeros also matters for the cpp_int string constructor below, which would
      // read a leading 0 as octal. Text of zeros alone leaves digits empty, which the short branch
      // turns into 0.
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      // Counts each digit after the point, even a dropped zero: "0.002" leaves digits "2" but
      // three fraction digits.
      if (seen_point) ++frac_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return std::nullopt;
  int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t start = i;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
      exponent = exponent * 10 + (s[i] - '0');
      // Tested after each digit, so the exponent cannot overflow however many digits follow.
      if (exponent > kMaxExponent) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Whatever stopped the loops early, such as a second point, a space or a letter, is left over
  // here and refuses the text.
  if (i != n) return std::nullopt;

  cpp_int c;
  // Eighteen digits stay below 10^18 and so fit int64 without an overflow check.
  if (digits.size() <= 18) {
    int64_t v = 0;
    for (char d : digits) v = v * 10 + (d - '0');
    c = v;
  } else {
    c = cpp_int(digits);
  }
  if (negative) c = -c;
  // A positive exponent lowers the scale and a negative one raises it: "1.5E3" is 15 at scale 1 -
  // 3 = -2, which Make turns into 1500, and "-12.5e-1" is -125 at scale 2.
  return Access::Make(std::move(c), frac_digits - exponent);
}

Decimal Decimal::Parse(std::string_view text) {
  auto d = TryParse(text);
  if (!d) ThrowInvalid(text);
  return *d;
}

Decimal Decimal::FromDouble(double v) {
  if (!std::isfinite(v)) throw Error(kErrInvalidDecimal, "decimal from a non-finite double");
  char buf[64];
  // The result may be in exponent form, which Parse accepts; a finite double's exponent stays well
  // inside kMaxExponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip form
  return Parse(std::string_view(buf, r.ptr - buf));
}

Decimal Decimal::operator-() const {
  // INT64_MIN has no positive counterpart in int64, so it takes the cpp_int route.
  if (!big_ && small_ != std::numeric_limits<int64_t>::min()) {
    Decimal d = *this;
    d.small_ = -small_;
    return d;
  }
  return Access::Make(-Access::Coef(*this), scale_);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  int64_t sum;
  // The inline path needs equal scales, because only then do the coefficients count the same unit.
  // On overflow the sum is discarded and redone in cpp_int.
  if (Access::Small(a) && Access::Small(b) && Access::ScaleOf(a) == Access::ScaleOf(b) &&
      !__builtin_add_overflow(Access::SmallCoef(a), Access::SmallCoef(b), &sum)) {
    return Decimal::FromScaled(sum, Access::ScaleOf(a));
  }
  cpp_int ca, cb;
  int32_t s;
  Access::Align(a, b, ca, cb, s);
  return Access::Make(ca + cb, s);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  int64_t diff;
  if (Access::Small(a) && Access::Small(b) && Access::ScaleOf(a) == Access::ScaleOf(b) &&
      !__builtin_sub_overflow(Access::SmallCoef(a), Access::SmallCoef(b), &diff)) {
    return Decimal::FromScaled(diff, Access::ScaleOf(a));
  }
  cpp_int ca, cb;
  int32_t s;
  Access::Align(a, b, ca, cb, s);
  return Access::Make(ca - cb, s);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  // Coefficients multiply and scales add: 1.5 * -0.25 is 15 * -25 = -375 at scale 1 + 2 = 3.
  return Access::Make(Access::Coef(a) * Access::Coef(b),
                      int64_t{Access::ScaleOf(a)} + Access::ScaleOf(b));
}

Decimal Decimal::Div(const Decimal& divisor, int32_t places) const {
  if (divisor.IsZero()) throw Error(kErrDivisionByZero);
  // (ca / 10^sa) / (cb / 10^sb) at `places`: round(ca * 10^(sb + places - sa) / cb).
  int64_t e = int64_t{divisor.scale_} + places - scale_;
  cpp_int num = Access::Coef(*this), den = Access::Coef(divisor);
  // A negative e scales the denominator up instead of dividing the numerator, so the single
  // rounding sees the exact quotient. 1 / 8 at 2 places gives 100 / 8 = 12 remainder 4, rounded to
  // 13, that is 0.13.
  if (e >= 0) {
    num *= Pow10(e);
  } else {
    den *= Pow10(-e);
  }
  return Access::Make(DivRoundHalfAway(num, den), places);
}

Decimal Decimal::Round(int32_t places) const {
  if (scale_ <= places) return *this;
  // With negative places the quotient counts tens or more, and Make multiplies it back: 125 at -1
  // gives 13, then 130.
  cpp_int q = DivRoundHalfAway(Access::Coef(*this), Pow10(int64_t{scale_} - places));
  return Access::Make(std::move(q), places);
}

int Decimal::Compare(const Decimal& b) const {
  if (!big_ && !b.big_ && scale_ == b.scale_) return (small_ > b.small_) - (small_ < b.small_);
  // Different signs settle the order without scaling either coefficient up.
  int sa = Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  cpp_int ca, cb;
  int32_t s;
  Access::Align(*this, b, ca, cb, s);
  return ca.compare(cb) < 0 ? -1 : (ca.compare(cb) > 0 ? 1 : 0);
}

int Decimal::Sign() const {
  if (big_) return big_->v.sign();
  return (small_ > 0) - (small_ < 0);
}

namespace {

// Writes digits (of a magnitude) with `scale` decimals; trailing fractional zeros are
// kept when `keep_zeros` and dropped otherwise.
std::string Place(bool negative, std::string digits, int32_t scale, bool keep_zeros) {
  if (digits.find_first_not_of('0') == std::string::npos) negative = false;
  if (scale > 0) {
    if (digits.size() <= static_cast<size_t>(scale)) {
      // Pads to one digit more than the scale, so that a zero stands before the point: "2" at
      // scale 3 becomes "0002", then "0.002".
      digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
    }
    size_t point = digits.size() - scale;
    if (!keep_zeros) {
      size_t end = digits.size();
      while (end > point && digits[end - 1] == '0') --end;
      digits.resize(end);
    }
    // When trimming removed the whole fraction, no digit is left after the point and it is not
    // written.
    if (digits.size() > point) digits.insert(point, 1, '.');
  }
  if (negative) digits.insert(0, 1, '-');
  return digits;
}

}  // namespace

std::string Decimal::ToString() const {
  bool negative;
  std::string digits = Access::Digits(*this, negative);
  return Place(negative, std::move(digits), scale_, false);
}

std::string Decimal::ToFixed(int32_t places) const {
  Decimal r = Round(places);
  bool negative;
  std::string digits = Access::Digits(r, negative);
  int32_t scale = r.scale_;
  // Round leaves a value with fewer places as it is, so the missing zeros are added to the digits
  // here: 3 at 2 places becomes "300", then "3.00".
  if (places > scale) {  // pad to exactly `places` decimals
    digits.append(static_cast<size_t>(places - scale), '0');
    scale = places;
  }
  return Place(negative, std::move(digits), scale, true);
}

double Decimal::ToDouble() const {
  // Reading the exact text leaves the rounding to from_chars, where dividing two converted doubles
  // could round more than once.
  std::string text = ToString();
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: huge when there are integer digits, else tiny.
    bool negative;
    std::string digits = Access::Digits(*this, negative);
    // More digits than the scale means a magnitude of at least 1, so the failure was overflow and
    // not underflow.
    bool large = digits.size() > static_cast<size_t>(scale_);
    double mag = large ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }
  return v;
}

void WriteJson(json::Writer& w, const Decimal& d) { w.Raw(d.ToString()); }

std::optional<Decimal> ReadJson(std::string_view t) {
  constexpr std::string_view kSpace = " \t\n\r";
  size_t b = t.find_first_not_of(kSpace);
  if (b == std::string_view::npos) ThrowInvalid(t);
  t = t.substr(b, t.find_last_not_of(kSpace) - b + 1);
  if (t == "null") return std::nullopt;
  if (t.front() == '"') {
    // The size test stops a lone quote, which would otherwise serve as both the opening and the
    // closing one.
    if (t.size() < 2 || t.back() != '"') ThrowInvalid(t);
    std::string_view inner = t.substr(1, t.size() - 2);
    // Escapes are not decoded, so a string holding a backslash is refused even if it would spell a
    // digit.
    if (inner.find('\\') != std::string_view::npos) ThrowInvalid(t);
    return Decimal::Parse(inner);
  }
  return Decimal::Parse(t);
}

}  // namespace tamrel::decimal
