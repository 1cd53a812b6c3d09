/*
 * Turns a MySQL data source name into a MySQLConfig and back into text, and reads and writes
 * Go-style durations. ParseMySQLDSN cuts the text at its last "/", takes user, network and address
 * from the left part, hands the query to ParseParams and ends with Normalize, which fills in the
 * default network and address and checks names. MySQLConfig::Format writes a config out as such
 * text again. NormalizeMySQLDSN chains the pieces: it parses, asks MySQLDSNParamKeys which names
 * were written, applies its own settings and formats the result. The functions share no state, and
 * input that cannot be read is reported by throwing Error.
 */
#include "platform/sql/mysql_dsn.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/value.hpp"
#include "platform/sql/zone.hpp"

namespace tamrel::sql {
namespace {

// Gives -1 for a character that is not a hex digit, which Unescape uses as its error mark.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in a query value "+" is a blank.
std::string Unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Each digit has its own bounds check, so an escape cut off by the end of the text, such as
      // "%4", ends in the error below and not in a read past the view.
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        throw Error(fmt::format("invalid URL escape {}", Quote(bad)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The loop's own step passes the "%", so two
      // more characters are skipped here.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The inverse of Unescape with query set: a blank becomes "+", and a real "+" becomes "%2B", so
// the two stay distinct.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Taken as unsigned char so that a byte above 127 formats as two hex digits; a signed char could
  // be negative there.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// For the database name, which ParseMySQLDSN decodes with query off, so "+" may stand as it is and
// a blank must become "%20". "/" and "?" are escaped, since the parser splits the text on them.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Returns false and leaves *out alone when the text is none of these spellings. That lets "tls"
// try a value as a bool first and go on to read it as a name.
bool ReadBool(std::string_view v, bool* out) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

void ParseBool(std::string_view v, bool* out) {
  if (!ReadBool(v, out)) throw Error("invalid bool value: " + std::string(v));
}

// host:port with the default port added when none is given ([v6] addresses too).
std::string EnsureHavePort(const std::string& addr) {
  // "[::1]:3307" is returned unchanged, while "[::1]" becomes "[::1]:3306".
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') return addr;
    return (close == std::string::npos ? "[" + addr + "]" : addr) + ":3306";
  }
  // Exactly one colon is read as host:port. With two or more, as in "::1", the address needs
  // brackets before a port can follow, giving "[::1]:3306".
  size_t colon = addr.find(':');
  if (colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos) return addr;
  if (colon != std::string::npos) return "[" + addr + "]:3306";  // a bare IPv6 address
  return addr + ":3306";
}

// Reads the "&"-separated pairs in order, so a name written twice keeps its last value. Names are
// compared undecoded and with case, so "Loc" is not "loc" and lands in cfg->params.
void ParseParams(MySQLConfig* cfg, std::string_view params) {
  size_t start = 0;
  // At the last piece amp is the size, so start becomes size + 1 and the loop ends. Empty text
  // gives one empty piece, which the check for "=" skips.
  while (start <= params.size()) {
    size_t amp = params.find('&', start);
    if (amp == std::string_view::npos) amp = params.size();
    std::string_view piece = params.substr(start, amp - start);
    start = amp + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(piece.substr(0, eq));
    std::string_view value = piece.substr(eq + 1);
    if (key == "allowAllFiles") {
      ParseBool(value, &cfg->allow_all_files);
    } else if (key == "allowCleartextPasswords") {
      ParseBool(value, &cfg->allow_cleartext_passwords);
    } else if (key == "allowFallbackToPlaintext") {
      ParseBool(value, &cfg->allow_fallback_to_plaintext);
    } else if (key == "allowNativePasswords") {
      ParseBool(value, &cfg->allow_native_passwords);
    } else if (key == "allowOldPasswords") {
      ParseBool(value, &cfg->allow_old_passwords);
    } else if (key == "checkConnLiveness") {
      ParseBool(value, &cfg->check_conn_liveness);
    } else if (key == "clientFoundRows") {
      ParseBool(value, &cfg->client_found_rows);
    } else if (key == "collation") {
      // Stored undecoded, and Format writes it back without escaping to match.
      cfg->collation = std::string(value);
    } else if (key == "columnsWithAlias") {
      ParseBool(value, &cfg->columns_with_alias);
    } else if (key == "interpolateParams") {
      ParseBool(value, &cfg->interpolate_params);
    } else if (key == "loc") {
      // Decoded before the lookup because a zone name holds "/", which has to be written as "%2F":
      // a bare "/" here would become the last slash of the DSN.
      std::string name = Unescape(value, true);
      cfg->loc = Zone::Load(name).name();
    } else if (key == "multiStatements") {
      ParseBool(value, &cfg->multi_statements);
    } else if (key == "parseTime") {
      ParseBool(value, &cfg->parse_time);
    } else if (key == "readTimeout") {
      cfg->read_timeout = ParseGoDuration(value);
    } else if (key == "rejectReadOnly") {
      ParseBool(value, &cfg->reject_read_only);
    } else if (key == "serverPubKey") {
      try {
        cfg->server_pub_key = Unescape(value, true);
      } catch (const Error& e) {
        throw Error(fmt::format("invalid value for server pub key name: {}", e.message()));
      }
    } else if (key == "timeout") {
      cfg->timeout = ParseGoDuration(value);
    } else if (key == "tls") {
      bool b;
      std::string lower(value);
      // The lower-case copy serves just the two fixed names, so "Skip-Verify" is stored as
      // "skip-verify". Other names keep their case and are checked later, in Normalize.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ReadBool(value, &b)) {
        cfg->tls = b ? "true" : "false";
      } else if (lower == "skip-verify" || lower == "preferred") {
        cfg->tls = lower;
      } else {
        try {
          cfg->tls = Unescape(value, true);
        } catch (const Error& e) {
          throw Error(fmt::format("invalid value for TLS config name: {}", e.message()));
        }
      }
    } else if (key == "writeTimeout") {
      cfg->write_timeout = ParseGoDuration(value);
    } else if (key == "maxAllowedPacket") {
      std::string v(value);
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(v.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "12k" leaves *end at "k". Empty text
      // needs its own test, since *end is already the terminator there. The explicit range matters
      // where long is wider than int.
      if (v.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) {
        throw Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", Quote(v)));
      }
      cfg->max_allowed_packet = static_cast<int>(n);
    } else {
      cfg->params[key] = Unescape(value, true);
    }
  }
}

// The network is settled first because the default address depends on it. A network other than
// "tcp" or "unix" passes if an address was given, and is refused if not, as there is no default
// for it.
void Normalize(MySQLConfig* cfg) {
  if (cfg->net.empty()) cfg->net = "tcp";
  if (cfg->addr.empty()) {
    if (cfg->net == "tcp") {
      cfg->addr = "127.0.0.1:3306";
    } else if (cfg->net == "unix") {
      cfg->addr = "/tmp/mysql.sock";
    } else {
      throw Error("default addr for network '" + cfg->net + "' unknown");
    }
  } else if (cfg->net == "tcp") {
    cfg->addr = EnsureHavePort(cfg->addr);
  }
  // Runs after all parameters are read, and on the decoded name, so "skip%2Dverify" passes too. An
  // empty name means the parameter was not set.
  if (!cfg->tls.empty() && cfg->tls != "true" && cfg->tls != "false" && cfg->tls != "skip-verify" &&
      cfg->tls != "preferred") {
    throw Error("invalid value / unknown config name: " + cfg->tls);
  }
  if (!cfg->server_pub_key.empty()) {
    throw Error("invalid value / unknown server pub key name: " + cfg->server_pub_key);
  }
}

// The first call writes "?" and sets *has, later ones write "&". Name and value are appended as
// they are, so the caller must escape the value.
void WriteParam(std::string* buf, bool* has, std::string_view name, std::string_view value) {
  *buf += *has ? '&' : '?';
  *has = true;
  *buf += name;
  *buf += '=';
  *buf += value;
}

}  // namespace

MySQLConfig ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // The last "/" is used because a password or a socket path may hold earlier ones:
  // "u@unix(/run/a.sock)/db" splits just before "db".
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) throw Error("invalid DSN: missing the slash separating the database name");
    Normalize(&cfg);
    return cfg;
  }
  if (slash > 0) {
    std::string_view left = dsn.substr(0, slash);
    // The last "@" ends the user part (a password may hold "@" and ":").
    size_t at = left.rfind('@');
    size_t net_start = 0;
    if (at != std::string_view::npos) {
      std::string_view cred = left.substr(0, at);
      // The first colon ends the user name, so a password may hold more of them but a user name
      // may not. Neither part is percent-decoded.
      size_t colon = cred.find(':');
      if (colon != std::string_view::npos) {
        cfg.user = std::string(cred.substr(0, colon));
        cfg.passwd = std::string(cred.substr(colon + 1));
      } else {
        cfg.user = std::string(cred);
      }
      net_start = at + 1;
    }
    std::string_view proto = left.substr(net_start);
    size_t paren = proto.find('(');
    if (paren != std::string_view::npos) {
      // An unescaped "/" in a parameter moves the split to the right. For
      // "u@tcp(db)/t?loc=Asia/Shanghai" this part is "tcp(db)/t?loc=Asia", which has a ")" but
      // does not end in one, hence the hint about escaping.
      if (proto.back() != ')') {
        if (proto.substr(paren + 1).find(')') != std::string_view::npos) {
          throw Error("invalid DSN: did you forget to escape a param value?");
        }
        throw Error("invalid DSN: network address not terminated (missing closing brace)");
      }
      // The 2 stands for both brackets: "tcp(db)" has 7 characters with "(" at 3, so 7 - 3 - 2 = 2
      // characters are taken. "tcp()" gives an empty address, which Normalize fills in.
      cfg.addr = std::string(proto.substr(paren + 1, proto.size() - paren - 2));
      cfg.net = std::string(proto.substr(0, paren));
    } else {
      cfg.net = std::string(proto);
    }
  }
  std::string_view rest = dsn.substr(slash + 1);
  size_t q = rest.find('?');
  // Without a "?" q is npos, and substr then takes the whole rest.
  std::string_view dbname = rest.substr(0, q);
  if (q != std::string_view::npos) ParseParams(&cfg, rest.substr(q + 1));
  try {
    cfg.dbname = Unescape(dbname, false);
  } catch (const Error& e) {
    throw Error(fmt::format("invalid dbname {}: {}", Quote(dbname), e.message()));
  }
  Normalize(&cfg);
  return cfg;
}

// User and password go out raw because the parser does not decode them.
std::string MySQLConfig::Format() const {
  std::string buf;
  if (!user.empty()) {
    buf += user;
    if (!passwd.empty()) {
      buf += ':';
      buf += passwd;
    }
    buf += '@';
  }
  if (!net.empty()) {
    buf += net;
    if (!addr.empty()) {
      buf += '(';
      buf += addr;
      buf += ')';
    }
  }
  buf += '/';
  buf += PathEscape(dbname);
  bool has = false;
  if (allow_all_files) WriteParam(&buf, &has, "allowAllFiles", "true");
  if (allow_cleartext_passwords) WriteParam(&buf, &has, "allowCleartextPasswords", "true");
  if (allow_fallback_to_plaintext) WriteParam(&buf, &has, "allowFallbackToPlaintext", "true");
  if (!allow_native_passwords) WriteParam(&buf, &has, "allowNativePasswords", "false");
  if (allow_old_passwords) WriteParam(&buf, &has, "allowOldPasswords", "true");
  if (!check_conn_liveness) WriteParam(&buf, &has, "checkConnLiveness", "false");
  if (client_found_rows) WriteParam(&buf, &has, "clientFoundRows", "true");
  if (!collation.empty()) WriteParam(&buf, &has, "collation", collation);
  if (columns_with_alias) WriteParam(&buf, &has, "columnsWithAlias", "true");
  if (interpolate_params) WriteParam(&buf, &has, "interpolateParams", "true");
  // UTC is what a fresh MySQLConfig holds, so leaving it out reads back the same.
  if (!loc.empty() && loc != "UTC") WriteParam(&buf, &has, "loc", QueryEscape(loc));
  if (multi_statements) WriteParam(&buf, &has, "multiStatements", "true");
  if (parse_time) WriteParam(&buf, &has, "parseTime", "true");
  if (read_timeout.count() > 0) WriteParam(&buf, &has, "readTimeout", FormatGoDuration(read_timeout));
  if (reject_read_only) WriteParam(&buf, &has, "rejectReadOnly", "true");
  if (!server_pub_key.empty()) WriteParam(&buf, &has, "serverPubKey", QueryEscape(server_pub_key));
  if (timeout.count() > 0) WriteParam(&buf, &has, "timeout", FormatGoDuration(timeout));
  if (!tls.empty()) WriteParam(&buf, &has, "tls", QueryEscape(tls));
  if (write_timeout.count() > 0) WriteParam(&buf, &has, "writeTimeout", FormatGoDuration(write_timeout));
  if (max_allowed_packet != (64 << 20)) {
    WriteParam(&buf, &has, "maxAllowedPacket", std::to_string(max_allowed_packet));
  }
  // A std::map iterates in key order, so equal configs give equal text.
  for (const auto& [k, v] : params) WriteParam(&buf, &has, k, QueryEscape(v));
  return buf;
}

// Works on the text alone and reports no errors, and without a "/" it searches the whole text.
// Unlike ParseParams, it counts a name written without "=".
std::set<std::string> MySQLDSNParamKeys(std::string_view dsn) {
  std::set<std::string> keys;
  size_t slash = dsn.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? dsn : dsn.substr(slash + 1);
  size_t q = tail.find('?');
  if (q == std::string_view::npos) return keys;
  std::string_view params = tail.substr(q + 1);
  size_t start = 0;
  while (start <= params.size()) {
    size_t amp = params.find('&', start);
    if (amp == std::string_view::npos) amp = params.size();
    std::string_view piece = params.substr(start, amp - start);
    std::string_view name = piece.substr(0, piece.find('='));
    if (!name.empty()) keys.emplace(name);
    start = amp + 1;
  }
  return keys;
}

std::string NormalizeMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  try {
    cfg = ParseMySQLDSN(dsn);
  } catch (const Error& e) {
    throw Error::Wrap("parse mysql dsn", e);
  }
  // The names are needed because the config cannot tell a written "loc=UTC" from the default.
  std::set<std::string> written = MySQLDSNParamKeys(dsn);
  cfg.parse_time = true;
  if (!written.contains("loc")) cfg.loc = "Local";
  // Either name leaves both settings alone, so a written charset is not paired with a collation
  // that belongs to utf8mb4.
  if (!written.contains("charset") && !written.contains("collation")) {
    cfg.params["charset"] = "utf8mb4";
    cfg.collation = "utf8mb4_0900_ai_ci";
  }
  cfg.multi_statements = false;
  return cfg.Format();
}

// Adds up number-and-unit pairs in nanoseconds: "1h2m3s" is 3600e9 + 120e9 + 3e9. One sign may
// stand in front and covers the whole sum.
std::chrono::nanoseconds ParseGoDuration(std::string_view orig) {
  auto invalid = [&]() { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits on either side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!digits) throw invalid();
    // The unit runs to the next digit or point, so "ms" is read whole and not as "m" followed by
    // "s".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) throw Error("time: missing unit in duration " + Quote(orig));
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The micro sign and the Greek letter mu look alike but differ in UTF-8, so both spellings
      // are accepted beside "us".
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      throw Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    total += v * mult;
    // Checked after each pair, before llround, whose result is unspecified for a value outside its
    // range.
    if (total > 9.223372036854775807e18L) throw invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  // Splits v at prec decimal places. For v = 1050 and prec = 3, *whole is 1 and the rest 50 is
  // padded to "050", then trimmed to ".05". A zero rest gives no point at all.
  auto frac = [](uint64_t v, int prec, uint64_t* whole) {
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    *whole = v / p;
    uint64_t f = v % p;
    if (f == 0) return std::string();
    std::string digits = fmt::format("{:0{}d}", f, prec);
    while (digits.back() == '0') digits.pop_back();
    return "." + digits;
  };
  std::string out;
  uint64_t whole;
  // Below one second a single unit is used, the largest that keeps the whole part above zero: 1500
  // ns prints as 1.5 microseconds.
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f = frac(u, prec, &whole);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f = frac(u, 9, &whole);
    // For 61.5 s whole is 61 and f is ".5", so secs is 1, mins is 1 and hours is 0, giving
    // "1m1.5s". Smaller units are kept even at zero, as in "1h0m0s".
    uint64_t secs = whole % 60, mins = whole / 60 % 60, hours = whole / 3600;
    if (hours > 0) {
      out = fmt::format("{}h{}m{}{}s", hours, mins, secs, f);
    } else if (whole / 60 > 0) {
      out = fmt::format("{}m{}{}s", mins, secs, f);
    } else {
      out = fmt::format("{}{}s", secs, f);
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tamrel::sql
