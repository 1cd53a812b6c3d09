#pragma once
// Test helper: runs a Python snippet with Debian's interpreter, where the peer libraries
// (python3-jwt, python3-bcrypt) are installed, and returns what it printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace tamrel::crypto::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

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

struct PeerResult {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;  // standard output, trailing line feed removed
};

// Runs `script` with `args` as sys.argv[1:].
inline PeerResult RunPython(const std::string& script, std::initializer_list<std::string> args) {
  std::string cmd = std::string(kPython) + " -c " + ShellQuote(script);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " 2>/dev/null";
  PeerResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// True when the interpreter can import `module`.
inline bool PeerAvailable(const std::string& module) {
  return RunPython("import " + module, {}).status == 0;
}

}  // namespace tamrel::crypto::testing
