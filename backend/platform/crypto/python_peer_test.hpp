#pragma once
// Test helper: runs a Python snippet with Debian's interpreter, where the peer libraries
// (python3-jwt, python3-bcrypt) are installed, and returns what it printed.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/testing/shell.hpp"

namespace tamrel::crypto::testing {

using tamrel::testing::kPython;
using tamrel::testing::ShellQuote;

struct PeerResult {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;  // standard output, trailing line feed removed
};

// Runs `script` with `args` as sys.argv[1:].
inline PeerResult RunPython(const std::string& script, std::initializer_list<std::string> args) {
  std::string cmd = std::string(kPython) + " -c " + ShellQuote(script);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " 2>/dev/null";
  auto run = tamrel::testing::RunCommand(cmd);
  PeerResult r{run.status, std::move(run.out)};
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// True when the interpreter can import `module`.
inline bool PeerAvailable(const std::string& module) {
  return RunPython("import " + module, {}).status == 0;
}

}  // namespace tamrel::crypto::testing
