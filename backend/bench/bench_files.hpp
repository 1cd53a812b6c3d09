#pragma once
// Scratch database files of the benchmarks, in the temporary folder and named after the
// process, so that runs side by side do not meet; and the small helpers of the raw
// sqlite3 references.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tamrel::bench {

inline std::string TempPath(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("tamrel-bench-" + std::string(tag) + "-" + std::to_string(getpid()) + ".db"))
      .string();
}

// The SQLite file with its journal files.
inline void Remove(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

// The reference statements on the sqlite3 C API: a failed call throws its message.
inline void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// A text column of the current row ("" for NULL), copied.
inline std::string ColumnText(sqlite3_stmt* s, int c) {
  const unsigned char* t = sqlite3_column_text(s, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, c)))
           : std::string();
}

}  // namespace tamrel::bench
