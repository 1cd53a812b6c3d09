#pragma once
// The MySQL data source text, in the form that MySQL users know from Go programs:
//
//   [user[:password]@][net[(address)]]/dbname[?param1=value1&...&paramN=valueN]
//
// for example "app:secret@tcp(db.local:3306)/tamrel?charset=utf8mb4&parseTime=true".
// Named parameters configure the client; any other parameter is a session system
// variable, set when a connection opens.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tamrel::sql {

struct MySQLConfig {
  std::string user;
  std::string passwd;
  std::string net;   // "tcp" (default) or "unix"
  std::string addr;  // host:port, or the socket path; defaults 127.0.0.1:3306, /tmp/mysql.sock
  std::string dbname;

  bool allow_all_files = false;
  bool allow_cleartext_passwords = false;
  bool allow_fallback_to_plaintext = false;
  bool allow_native_passwords = true;
  bool allow_old_passwords = false;
  bool check_conn_liveness = true;
  bool client_found_rows = false;  // rows affected counts matched rows, not changed ones
  bool columns_with_alias = false;
  bool interpolate_params = false;  // accepted and ignored: values are always bound
  bool multi_statements = false;    // never honoured: one statement per call
  bool parse_time = false;
  bool reject_read_only = false;
  std::string collation;  // empty: the character set's default
  std::string loc = "UTC";  // zone of DATETIME values: "UTC", "Local" or a zone name
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::string tls;  // "", "true", "false", "skip-verify" or "preferred"
  std::string server_pub_key;
  int max_allowed_packet = 64 << 20;
  // Every other parameter, decoded ("charset" among them).
  std::map<std::string, std::string> params;

  // The DSN again: the named parameters in a fixed order (only those that differ from
  // their defaults), then the others sorted by name.
  std::string Format() const;
};

// Throws tamrel::Error with the parser's message ("invalid DSN: ...").
MySQLConfig ParseMySQLDSN(std::string_view dsn);

// The names of the parameters written in `dsn`, as written (no decoding).
std::set<std::string> MySQLDSNParamKeys(std::string_view dsn);

// The DSN the server back end opens: times parsed into time values, the local zone
// unless "loc" is written, charset utf8mb4 with collation utf8mb4_0900_ai_ci unless
// "charset" or "collation" is written, multi-statements off. Throws
// "parse mysql dsn: <cause>".
std::string NormalizeMySQLDSN(std::string_view dsn);

// Go-style durations ("1.5s", "300ms", "1h2m"), as the timeout parameters take them.
std::chrono::nanoseconds ParseGoDuration(std::string_view s);
std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace tamrel::sql
