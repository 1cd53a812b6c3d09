#pragma once
// Where a SQLite DSN points. A DSN is a file path, ":memory:", or a "file:" URI; relative
// paths are taken from the directory of the configuration file when one was read.
#include <string>
#include <string_view>

namespace tamrel::sql {

// The DSN to open: a "file:" URI or a DSN containing ":memory:" unchanged; otherwise a
// path, joined to `config_dir` when it is relative and `config_dir` is not empty, whose
// directory is created with its missing parents (0755). Throws tamrel::Error
// "create sqlite dir <dir>: <cause>".
std::string ResolveSQLiteDSN(std::string_view dsn, std::string_view config_dir);

// The file the SQLite back end reads and writes. In-memory DSNs (":memory:",
// "mode=memory") have none; a "file:" URI gives the text after "file:" up to the first
// "?", without a leading "//" (not joined to `config_dir`); anything else gives
// ResolveSQLiteDSN, which creates the directory.
std::string SQLitePath(std::string_view dsn, std::string_view config_dir);

}  // namespace tamrel::sql
