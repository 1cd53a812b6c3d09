#pragma once
// Starting, waiting for and killing child processes. A child reads its standard input
// from /dev/null, writes its output and errors where the parent does, inherits the
// working directory and the parent's environment plus the given variables, and starts
// with no signals blocked.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamrel::process {

struct Command {
  std::string program;              // path of the executable
  std::vector<std::string> args;    // arguments after the program name
  std::vector<std::string> env;     // "NAME=value" added to (or replacing in) the environment
  // The child is killed (SIGKILL) as soon as the thread that started it ends, however the
  // parent ends. Start such children from a thread that lives as long as the parent.
  bool die_with_parent = false;
};

class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the child ends and answers its exit code: the code it exited with,
  // 128 + n when signal n ended it, 1 when waiting failed otherwise. Call it once.
  int Wait();
  // Sends SIGKILL; false when the signal could not be sent.
  bool Kill();

 private:
  pid_t pid_;
  std::mutex mu_;  // orders Kill against the reaping in Wait
  bool reaped_ = false;
};

// Throws Error ("start <program>: <cause>") when the program cannot be run.
std::unique_ptr<Process> Start(const Command& cmd);

// The absolute path of the running program with symbolic links resolved.
std::string SelfPath();

// The exit code of a wait status: the exit status, 128 + n for signal n, else 1.
int ExitCode(int wait_status);

// This process's environment with the "NAME=value" entries of `extra` added, each one
// replacing a variable of the same name.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

}  // namespace tamrel::process
