/*
 * Runs one program to its end and collects its exit code and, if asked, its output. The child is
 * spawned first, then its pipe is drained until end of file or the deadline, and last the child is
 * reaped. Reading and waiting share one deadline and one way to kill, which marks the result as
 * timed out so that the final wait blocks until the child is gone.
 */
#include "platform/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/process/process.hpp"

namespace tamrel::process {

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                     bool capture, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw Error("no program to run");
  std::vector<std::string> env = MergedEnv(extra_env);
  std::vector<char*> cargv, cenv;
  // These pointers borrow from argv and env, so neither may change before the spawn call.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& a : env) cenv.push_back(const_cast<char*>(a.c_str()));
  cenv.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    throw Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    // The pipe is close-on-exec, but copies made by dup2 are not, so the program keeps only
    // descriptors 1 and 2 of it.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  }
  pid_t pid = 0;
  // posix_spawn returns the error number itself, hence rc and not errno below.
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end open, the read loop would never see end of file.
  if (capture) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture) ::close(pipefd[0]);
    throw Error(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  }
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool limited = timeout.count() > 0;
  auto kill_at_deadline = [&] {
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  };
  if (capture) {
    char buf[4096];
    while (true) {
      int wait_ms = -1;
      if (limited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Milliseconds are cut off, so with 0.6 ms left this is 0 and the child is killed now.
        if (left.count() <= 0) {
          kill_at_deadline();
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p{pipefd[0], POLLIN, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      // Poll ran out of time; the next pass finds the deadline reached and kills.
      if (n == 0) continue;
      ssize_t got = ::read(pipefd[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Past 1 MiB the output is still read but dropped, so the child does not block on a full
      // pipe. The check comes before the append, so the result can exceed the limit by less than
      // one buffer.
      if (result.output.size() < (size_t{1} << 20)) result.output.append(buf, static_cast<size_t>(got));
    }
    ::close(pipefd[0]);
  }
  int status = 0;
  while (true) {
    // Polls every 20 ms while a deadline is pending. Without a limit, or after the kill, it
    // blocks, so the deadline check below is not reached.
    pid_t w = ::waitpid(pid, &status, limited && !result.timed_out ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Error(fmt::format("wait {}: {}", argv[0], std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_at_deadline();
      continue;
    }
    ::usleep(20000);
  }
  result.exit_code = ExitCode(status);
  return result;
}

}  // namespace tamrel::process
