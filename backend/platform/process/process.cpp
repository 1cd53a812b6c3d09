#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/base/error.hpp"

extern char** environ;

namespace tamrel::process {

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

Process::~Process() = default;

int Process::Wait() {
  // Wait without reaping first: the ended child stays a zombie, so its pid cannot be
  // handed to another process while Kill may still be called from another thread.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return 1;
  }
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return w == pid_ ? ExitCode(status) : 1;
}

bool Process::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const auto& x : extra) {
      auto eq = x.find('=');
      std::string_view name = std::string_view(x).substr(0, eq + 1);
      if (kv.substr(0, name.size()) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

// Everything after fork runs in the child of a threaded parent: only calls that are
// safe there, and every failure reports errno through the pipe before exiting.
[[noreturn]] void ChildExec(const Command& cmd, char* const* argv, char* const* envp, pid_t parent,
                            int report_fd) {
  int err = 0;
  if (cmd.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The parent may have ended between fork and prctl: then no signal will come.
    if (err == 0 && ::getppid() != parent) ::_exit(1);
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) {
      err = errno;
    } else if (null_fd != 0) {
      if (::dup2(null_fd, 0) < 0) err = errno;
      ::close(null_fd);
    }
  }
  if (err == 0) {
    ::execve(cmd.program.c_str(), argv, envp);
    err = errno;
  }
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::unique_ptr<Process> Start(const Command& cmd) {
  auto fail = [&](int err) { return Error("start " + cmd.program + ": " + std::strerror(err)); };
  std::vector<std::string> env = MergedEnv(cmd.env);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw fail(errno);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw fail(err);
  }
  if (pid == 0) {
    ::close(fds[0]);
    ChildExec(cmd, argv.data(), envp.data(), parent, fds[1]);
  }
  ::close(fds[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    // The program never ran: reap the child before reporting.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw fail(child_err);
  }
  return std::make_unique<Process>(pid);
}

std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw Error(std::string("read /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tamrel::process
