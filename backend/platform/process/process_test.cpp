/*
 * Starts real children and checks what Wait, Kill and the exit codes report about them. Several
 * tests run a shell script whose exit code carries the answer back, so what the child saw of its
 * environment, input or signals arrives as a number.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/base/error.hpp"

namespace tamrel::process {
namespace {

// Leaves die_with_parent at its default of false and reaps the child before returning.
int RunShell(const std::string& script, std::vector<std::string> env = {}) {
  auto p = Start({"/bin/sh", {"-c", script}, std::move(env)});
  return p->Wait();
}

TEST(ProcessTest, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 75", 75},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& c : cases) EXPECT_EQ(RunShell(c.script), c.code) << c.script;
}

TEST(ProcessTest, EnvironmentIsInheritedWithAdditionsAndReplacements) {
  ::setenv("TAMREL_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("TAMREL_PROCESS_TEST_SET", "old", 1);
  // The grep count proves that the old entry was dropped: two entries of the same name would give
  // 2 even if the shell used the new value.
  EXPECT_EQ(RunShell("test \"$TAMREL_PROCESS_TEST_KEEP\" = kept && test \"$TAMREL_PROCESS_TEST_SET\" = new "
                     "&& test \"$TAMREL_PROCESS_TEST_ADD\" = 1 && [ \"$(env | grep -c ^TAMREL_PROCESS_TEST_SET=)\" = 1 ]",
                     {"TAMREL_PROCESS_TEST_SET=new", "TAMREL_PROCESS_TEST_ADD=1"}),
            0);
}

TEST(ProcessTest, StandardInputIsEmptyAndSignalsAreUnblocked) {
  // The launcher blocks the stop signals in all its threads; its children must not
  // inherit that, or a termination would never reach them.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A forked child inherits the calling thread's mask, so blocking here is enough to reach the
  // child.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // At end of file read fails and the script exits 0; a line of input would give 9.
  int stdin_code = RunShell("if read line; then exit 9; fi; exit 0");
  // If SIGTERM were still blocked, the shell would sleep on and exit 0 instead of ending by the
  // signal.
  int term_code = RunShell("kill -TERM $$; sleep 5; exit 0");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(stdin_code, 0);
  EXPECT_EQ(term_code, 128 + SIGTERM);
}

// The child's execve fails and its errno travels back through the pipe, so Start itself throws and
// there is no Process to wait for.
TEST(ProcessTest, MissingProgramFailsToStart) {
  try {
    Start({"/nonexistent/tamrel", {"serve"}, {}});
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "start /nonexistent/tamrel: No such file or directory");
  }
}

TEST(ProcessTest, KillEndsTheChild) {
  auto p = Start({"/bin/sleep", {"30"}, {}});
  EXPECT_TRUE(p->Kill());
  EXPECT_EQ(p->Wait(), 128 + SIGKILL);
  EXPECT_FALSE(p->Kill());  // already reaped: the pid may belong to someone else now
}

TEST(ProcessTest, ChildDiesWithItsParent) {
  // This process adopts orphans so it can see how the grandchild ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool bound : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      // Start runs on the middle process's only thread, so the _exit below is what triggers the
      // parent-death signal when bound is true.
      auto p = Start({"/bin/sleep", {"3"}, {}, bound});
      pid_t pid = p->Pid();
      ssize_t w = ::write(fds[1], &pid, sizeof pid);
      ::_exit(w == sizeof pid ? 0 : 1);
    }
    ::close(fds[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(fds[0]);
    int status = 0;
    // The middle process must end first: only then is the grandchild handed to this process, which
    // can then wait for it.
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    // The bound grandchild is killed, giving 128 + 9 = 137; the unbound one sleeps its three
    // seconds out and exits 0.
    EXPECT_EQ(ExitCode(status), bound ? 128 + SIGKILL : 0) << "bound " << bound;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessTest, SelfPathIsTheResolvedProgram) {
  std::string self = SelfPath();
  EXPECT_EQ(self.front(), '/');
  // Tied to the name of the test binary, so renaming that target means changing this string.
  EXPECT_NE(self.find("platform_process_test"), std::string::npos);
}

}  // namespace
}  // namespace tamrel::process
