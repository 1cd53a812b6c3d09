#pragma once
// Running a program to its end: standard input from /dev/null, the process environment
// plus extra variables, its output optionally captured, an optional deadline.
#include <chrono>
#include <string>
#include <vector>

namespace tamrel::process {

struct RunResult {
  // The exit code; a child ended by signal n counts as 128 + n.
  int exit_code = 0;
  bool timed_out = false;  // killed at the deadline
  std::string output;      // standard output and error together, when captured
};

// Throws Error when the program cannot be started. With `capture` the child's standard
// output and error go into RunResult::output, else they are the caller's. A timeout of
// zero waits without limit; at the deadline the child is killed (SIGKILL).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                     bool capture, std::chrono::milliseconds timeout);

}  // namespace tamrel::process
