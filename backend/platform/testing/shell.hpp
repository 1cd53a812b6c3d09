#pragma once
// Test helpers for checking our output with tools that no one here wrote: run a shell
// command line and read what it printed.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tamrel::testing {

// Debian's interpreter, where the peer libraries (openpyxl, jwt, bcrypt) are installed.
inline constexpr const char* kPython = "/usr/bin/python3";

// `s` as one word for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;  // standard output
};

// Runs a shell command line and returns its exit status and standard output.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace tamrel::testing
