/*
 * Runs short shell scripts through RunProgram and checks the exit code, captured output and
 * timeout flag it returns. One test covers normal endings, one the deadline, and one a program
 * that cannot be started.
 */
#include "platform/process/run.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::process {
namespace {

using std::chrono::milliseconds;

TEST(ProcessTest, ExitCodesOutputEnvironmentAndInput) {
  struct Case {
    std::string script;
    int code;
    std::string output;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"kill -TERM $$", 128 + 15, ""},
      {"echo \"$TAMREL_DELEGATED $TAMREL_X\"", 0, "1 replaced\n"},
      {"cat; echo done", 0, "done\n"},  // standard input is empty
  };
  // Set in the parent, so the third case shows that the extra entry wins over an inherited one.
  setenv("TAMREL_X", "original", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = RunProgram({"/bin/sh", "-c", c.script}, {"TAMREL_DELEGATED=1", "TAMREL_X=replaced"},
                             true, milliseconds(10000));
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(r.timed_out);
  }
  unsetenv("TAMREL_X");
}

TEST(ProcessTest, AChildPastItsDeadlineIsKilled) {
  // With capture the deadline is met in the read loop, without it in the wait loop, so both are
  // exercised.
  for (bool capture : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    // exec puts sleep in the shell's place, so the kill hits the process that holds the pipe.
    RunResult r = RunProgram({"/bin/sh", "-c", "echo started; exec sleep 30"}, {}, capture, milliseconds(300));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + 9);
    // Far below the 30 seconds of sleep, so passing shows that the kill ended the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (capture) {
      EXPECT_EQ(r.output, "started\n");
    }
  }
}

TEST(ProcessTest, AProgramThatCannotStartIsAnError) {
  EXPECT_THROW(RunProgram({"/nonexistent/prog"}, {}, true, milliseconds(1000)), Error);
}

}  // namespace
}  // namespace tamrel::process
