#pragma once
// Scratch database files of the benchmarks, in the temporary folder and named after the
// process, so that runs side by side do not meet.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

}  // namespace tamrel::bench
