#pragma once
// Test helper: runs Debian's age tool, which reads passphrases only from a terminal, under
// a pseudo-terminal that answers each passphrase prompt.
#include <string>
#include <vector>

#include "platform/testing/shell.hpp"

namespace tamrel::age::testing {

inline constexpr const char* kAgeTool = "/usr/bin/age";

inline constexpr const char* kPtyScript = R"(
import os, pty, sys
pw = os.environ['AGE_TEST_PASSPHRASE'].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out, answered = b'', 0
while True:
    try:
        data = os.read(fd, 1024)
    except OSError:
        break
    if not data:
        break
    out += data
    while out.count(b'passphrase') > answered:
        answered += 1
        try:
            os.write(fd, pw + b'\n')
        except OSError:
            pass
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors='replace'))
sys.exit(os.waitstatus_to_exitcode(status))
)";

// Runs the age tool with `args` on a terminal, typing `passphrase` at every prompt.
inline tamrel::testing::CommandResult RunAge(const std::string& passphrase,
                                             const std::vector<std::string>& args) {
  using tamrel::testing::ShellQuote;
  std::string cmd = "AGE_TEST_PASSPHRASE=" + ShellQuote(passphrase) + " " +
                    tamrel::testing::kPython + " -c " + ShellQuote(kPtyScript) + " " + kAgeTool;
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  return tamrel::testing::RunCommand(cmd + " 2>&1");
}

}  // namespace tamrel::age::testing
