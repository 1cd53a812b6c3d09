/*
 * Drives the launcher end to end with child processes that are this same test binary. An installed
 * "program" is a shell script that runs the binary again with TAMREL_FAKE_VERSION set, and a
 * static initializer then diverts it into FakeMain before the tests start. Test and children share
 * the working folder: calls.log collects the command lines in order, and marker files such as
 * exit-<version> steer what a child does, so they must be written before the launcher runs. The
 * fixture supplies the scratch folder, a port and a launcher with short timeouts. RunUntil runs
 * that launcher on another thread until a condition holds, after which the tests compare
 * calls.log, the store and the sent alerts.
 */
#include "internal/upgrade/launcher.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/logger/logger.hpp"
#include "platform/base/error.hpp"
#include "internal/upgrade/upgrade_testing.hpp"
#include "platform/testing/held_port.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::upgrade {
namespace {

namespace fs = std::filesystem;
using tamrel::testing::ReadFile;
using tamrel::testing::WriteFile;

// A stand-in for an installed program: this test program itself, run through a small
// script. It answers "version", makes a backup file, restores (or fails to, when
// ./fail-restore exists), and serves /health reporting `health` on $TAMREL_TEST_PORT. A
// file ./exit-<version> makes "serve" exit once with its code; a file ./stage-<version>
// makes it stage the upgrade named in it and exit with 75; ./break-current makes it
// replace data/versions/current by a folder before serving.
std::string FakeProgram(const std::string& version, const std::string& health) {
  // Version and health travel in the environment so that the arguments reach the binary unchanged.
  // With exec the binary takes over the shell's process, so the launcher's signals and exit codes
  // concern the binary directly.
  return "#!/bin/sh\nTAMREL_FAKE_VERSION='" + version + "' TAMREL_FAKE_HEALTH='" + health + "' exec '" +
         process::SelfPath() + "' \"$@\"\n";
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

// Plays one command and leaves through _Exit, so neither the tests nor static destructors run in
// the child. The exit- and stage- markers are looked at after version, backup and restore have
// been handled, so those commands cannot use up a marker meant for serve.
[[noreturn]] void FakeMain(const std::string& v, const std::string& health, const std::vector<std::string>& a) {
  auto env = [](const char* n) {
    const char* x = std::getenv(n);
    return std::string(x != nullptr ? x : "-");
  };
  std::string line = v;
  for (const auto& x : a) line += " " + x;
  // Logged before the command acts, so a failing call leaves its line too. An unset variable shows
  // as "-".
  Append("calls.log", line + " pid=" + env("TAMREL_LAUNCHER_PID") + " delegated=" + env("TAMREL_DELEGATED") + "\n");
  std::string cmd = a.empty() ? "" : a[0];
  if (cmd == "version") {
    std::printf("%s\n", v.c_str());
    // _Exit does not flush stdio; without this the version would be lost when stdout is a pipe.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // For "backup --out ./data/backups/pre-upgrade", a[1] is the option and a[2] the folder. The
  // clock count in the file name keeps successive backups apart.
  if (cmd == "backup" && a.size() > 2) {
    fs::create_directories(a[2]);
    Append(a[2] + "/pre-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
               ".tamrel-backup",
           "x");
    std::_Exit(0);
  }
  // The 4 comes back in the expected text "exit status 4" of the blocked case.
  if (cmd == "restore") std::_Exit(fs::exists("fail-restore") ? 4 : 0);
  if (fs::exists("exit-" + v)) {
    int code = std::stoi(ReadFile("exit-" + v));
    // Removed before exiting, so a later start of this version serves normally. Its disappearance
    // also tells a waiting test that the child has got this far.
    fs::remove("exit-" + v);
    std::_Exit(code);
  }
  if (fs::exists("stage-" + v)) {
    std::string to = ReadFile("stage-" + v);
    fs::remove("stage-" + v);
    // The child writes into the working folder it shares with the launcher, which finds the staged
    // version there after the exit with 75.
    WritePending({.version = to, .from = v, .source = "upload", .requested_by = "admin"});
    std::_Exit(75);
  }
  if (fs::exists("break-current")) {
    fs::remove("data/versions/current");
    // A file cannot replace a non-empty folder, so the launcher's later attempt to write the
    // current version fails.
    fs::create_directories("data/versions/current/x");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(env("TAMREL_TEST_PORT"))));
  // The version stopped just before may still occupy the port, so binding is tried again for up to
  // 200 x 20 ms, about 4 seconds.
  for (int i = 0; ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::listen(fd, 16);
  std::string body = "{\"status\":\"ok\",\"version\":\"" + health + "\"}";
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  while (true) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    // The request is read but not examined: whatever the path, the answer is the health body.
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    (void)::write(c, reply.data(), reply.size());
    ::close(c);
  }
}

// Runs before the tests when this program stands in for an installed one.
const bool kFake = [] {
  // In the ordinary test process the variable is unset, and the tests go on as usual.
  const char* v = std::getenv("TAMREL_FAKE_VERSION");
  if (v == nullptr) return false;
  // An initializer has no argv, so the arguments come from /proc, where each ends in a NUL byte.
  // For "prog\0serve\0" the loop cuts at 4 and 10 and stops at pos 11, giving two entries.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < cmdline.size()) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(pos, end - pos));
    pos = end + 1;
  }
  // The first entry is the program itself and is dropped. FakeMain does not return, so this path
  // needs no value.
  FakeMain(v, std::getenv("TAMREL_FAKE_HEALTH"), std::vector<std::string>(args.begin() + 1, args.end()));
}();

// Keeps alert texts instead of sending them. Notify is const and may run on the launcher's thread,
// hence the mutable members and the lock; the tests read texts once RunUntil has returned.
class FakeNotifier : public alert::Notifier {
 public:
  void Notify(const Ctx&, std::string_view text) const override {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> texts;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = held_.port();
    ::setenv("TAMREL_TEST_PORT", std::to_string(port_).c_str(), 1);
  }
  // Installs a fake program as `version` in the store.
  void Install(const std::string& version, const std::string& health = "") {
    // A health that differs from the version makes a program that starts but never reports the
    // version the launcher waits for.
    fs::create_directories(VersionDir(version));
    WriteFile(ProgramPath(version), FakeProgram(version, health.empty() ? version : health));
    fs::permissions(ProgramPath(version), fs::perms(0755));
  }
  Launcher Make(const std::string& build_version) {
    // The launcher's own program lies outside the version store, and in the fixture's folder even
    // when a test has entered a scratch folder of its own.
    std::string exe = cwd_.path() + "/launcher-program";
    WriteFile(exe, FakeProgram(build_version, build_version));
    fs::permissions(exe, fs::perms(0755));
    Launcher l;
    l.exe_path = exe;
    l.build_version = build_version;
    l.server_port = std::to_string(port_);
    // This second is the "1s" in the expected rollback messages; at one probe per 50 ms it leaves
    // room for about 20 probes.
    l.ready_timeout = std::chrono::milliseconds(1000);
    l.probe_interval = std::chrono::milliseconds(50);
    l.stop_timeout = std::chrono::milliseconds(2000);
    l.exit_grace = std::chrono::milliseconds(300);
    l.notifier = notifier_;
    return l;
  }
  // Runs the launcher on its own thread (children die with the thread that started
  // them); cancels it once `until` holds.
  int RunUntil(Launcher& l, const std::function<bool()>& until = {}) {
    // Declared before the future, whose destructor waits for the thread, so the token outlives its
    // use in Run. Without `until` nothing cancels, and the launcher must end by itself.
    CancelToken cancel;
    auto f = std::async(std::launch::async, [&] { return l.Run(cancel); });
    if (until) {
      // Gives up after 1000 waits of 20 ms, about 20 seconds, or as soon as the launcher ends. The
      // cancellation follows in either case, so a condition that never holds leads to failed
      // assertions.
      for (int i = 0; i < 1000 && !until(); ++i) {
        if (f.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
      }
      cancel.Cancel();
    }
    return f.get();
  }
  std::string Calls() { return fs::exists("calls.log") ? ReadFile("calls.log") : ""; }

  testing::ScratchCwd cwd_;
  // The fake programs' port, held for the whole test as they come and go.
  tamrel::testing::HeldPort held_;
  int port_ = 0;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
};

TEST_F(LauncherTest, FirstStartAdoptsTheDeploymentAndRunsServe) {
  // Nothing is installed yet, so the launcher must adopt its own program. The exit code 3 ends the
  // run without a cancellation.
  WriteFile("exit-v1.0.0", "3");
  Launcher l = Make("v1.0.0");
  EXPECT_EQ(RunUntil(l), 3);
  EXPECT_EQ(ReadCurrent(), "v1.0.0");
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, "installed");
  EXPECT_EQ(h[0].source, "install");
  EXPECT_EQ(h[0].to, "v1.0.0");
  EXPECT_EQ(h[0].from, "");
  EXPECT_NE(h[0].backup_file.find("data/backups/pre-upgrade/pre-"), std::string::npos);
  // The launcher runs inside this process, so the pid it hands to serve is ours. The backup call
  // carries the delegated mark instead.
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(Calls(),
            "v1.0.0 backup --out ./data/backups/pre-upgrade --keep 3 --trigger pre_upgrade pid=- delegated=1\n"
            "v1.0.0 serve pid=" + pid + " delegated=-\n");
}

// A folder where no server has run yet has no database to back up: the first start
// says so in an info entry, takes no backup and records no error. A database that
// cannot be looked at is left to the backup to judge.
TEST_F(LauncherTest, FirstStartWithoutADatabaseTakesNoBackup) {
  std::vector<std::string> lines;
  logger::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  WriteFile("exit-v1.0.0", "3");
  Launcher l = Make("v1.0.0");
  l.has_database = [] { return false; };
  EXPECT_EQ(RunUntil(l), 3);
  // The sink refers to the local `lines`, so it is taken away before the test goes on.
  logger::SetSink(nullptr);
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{h[0].result, h[0].error, h[0].backup_file}),
            (std::vector<std::string>{"installed", "", ""}));
  EXPECT_EQ(Calls(), "v1.0.0 serve pid=" + std::to_string(::getpid()) + " delegated=-\n");
  int info = 0;
  for (const auto& line : lines) {
    // The stand-in's exit code 3 is logged as an error of its own.
    if (line.find("launcher: service exited") == std::string::npos) {
      EXPECT_EQ(line.find("\"level\":\"error\""), std::string::npos) << line;
    }
    if (line.find("launcher: no database yet, nothing to back up before the first start") != std::string::npos &&
        line.find("\"level\":\"info\"") != std::string::npos) {
      ++info;
    }
  }
  EXPECT_EQ(info, 1);

  // Without the data folder the next run is a first start again; a version left in "current" would
  // simply be served.
  fs::remove_all("data");
  fs::remove("calls.log");
  WriteFile("exit-v1.0.0", "3");
  Launcher unknown = Make("v1.0.0");
  unknown.has_database = []() -> bool { throw Error("connection refused"); };
  EXPECT_EQ(RunUntil(unknown), 3);
  EXPECT_NE(Calls().find("v1.0.0 backup --out ./data/backups/pre-upgrade"), std::string::npos) << Calls();
}

TEST_F(LauncherTest, ChildExitCodeIsTheLaunchersUnlessStoppedRightAfter) {
  Install("v1.0.0");
  WriteCurrent("v1.0.0");
  WriteFile("exit-v1.0.0", "3");
  Launcher l = Make("v1.0.0");
  EXPECT_EQ(RunUntil(l), 3);
  // A crash is not restarted.
  EXPECT_EQ(Calls(), "v1.0.0 serve pid=" + std::to_string(::getpid()) + " delegated=-\n");

  // A signal within the grace after the exit: the service was being stopped.
  WriteFile("exit-v1.0.0", "3");
  fs::remove("calls.log");
  // The marker vanishes just before the child exits with 3, so the cancellation lands around that
  // exit, inside the 300 ms grace, and the answer is 0 instead of 3.
  EXPECT_EQ(RunUntil(l, [&] { return !fs::exists("exit-v1.0.0"); }), 0);
}

TEST_F(LauncherTest, ExitForUpgradeSwitchesToTheStagedVersion) {
  Install("v1.0.0");
  Install("v1.1.0");
  WriteCurrent("v1.0.0");
  WriteFile("stage-v1.0.0", "v1.1.0");
  Launcher l = Make("v1.0.0");
  // The cancellation can follow right after "current" is written. The history entry must be there
  // and the pending one gone by the time Run returns.
  EXPECT_EQ(RunUntil(l, [] { return ReadCurrent() == "v1.1.0"; }), 0);
  EXPECT_EQ(ReadCurrent(), "v1.1.0");
  EXPECT_FALSE(ReadPending().has_value());
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, "success");
  EXPECT_EQ(h[0].from, "v1.0.0");
  EXPECT_EQ(h[0].to, "v1.1.0");
  EXPECT_EQ(h[0].source, "upload");
  EXPECT_EQ(h[0].by, "admin");
  EXPECT_NE(h[0].backup_file, "");
  std::string calls = Calls();
  EXPECT_NE(calls.find("v1.0.0 backup --out"), std::string::npos);
  EXPECT_NE(calls.find("v1.1.0 serve"), std::string::npos);
  EXPECT_EQ(calls.find("restore"), std::string::npos);
  EXPECT_TRUE(notifier_->texts.empty());
}

TEST_F(LauncherTest, FailedStartsRollBackOrBlock) {
  struct Case {
    const char* name;
    std::string health;    // what the new version reports
    bool break_current;    // the new version makes "current" unwritable
    bool restore_fails;
    std::string result, error_start;
    int code;
  } cases[] = {
      {"wrong version", "v9.9.9", false, false, "rolled_back",
       "新版本启动失败,已恢复升级前备份并回到旧版本: 新版本在 1s 内没有就绪", 0},
      {"current not written", "v1.1.0", true, false, "rolled_back",
       "新版本启动失败,已恢复升级前备份并回到旧版本: write current version: ", 1},
      {"restore fails", "v9.9.9", false, true, "failed", "新版本启动失败(新版本在 1s 内没有就绪),恢复备份也失败(v1.0.0 restore: exit status 4)。系统已锁定", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store and call log of its own, while the notifier belongs to the
    // fixture and is cleared by hand.
    testing::ScratchCwd cwd;
    notifier_->texts.clear();
    Install("v1.0.0");
    Install("v1.1.0", c.health);
    WriteCurrent("v1.0.0");
    // No backup_file is set, so this is a switch not yet begun: the launcher has to take the
    // backup itself.
    WritePending({.version = "v1.1.0", .from = "v1.0.0", .source = "online", .requested_by = "admin"});
    if (c.break_current) WriteFile("break-current", "");
    if (c.restore_fails) WriteFile("fail-restore", "");
    Launcher l = Make("v1.0.0");
    // A stop that comes before the launcher has settled into its blocked wait ends it
    // with 0: stop a blocked launcher only once it says it is blocked.
    std::atomic<bool> blocked{false};
    // The sink is called from the launcher's side while this thread polls, hence the atomic flag.
    logger::SetSink([&](std::string_view line) {
      if (line.find("launcher: BLOCKED") != std::string_view::npos) blocked = true;
    });
    // After a rollback the old version runs: stop it once it answers. A blocked launcher
    // waits to be stopped; one that cannot read "current" any more ends by itself.
    int code = RunUntil(l, [&] {
      return !History().empty() &&
             (c.restore_fails ? blocked.load() : Calls().find("v1.0.0 serve") != std::string::npos);
    });
    logger::SetSink(nullptr);
    EXPECT_EQ(code, c.code);
    auto h = History();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].result, c.result);
    // Compares the beginning only, because the "current" case ends in a system error text.
    EXPECT_EQ(h[0].error.rfind(c.error_start, 0), 0u) << h[0].error;
    EXPECT_FALSE(ReadPending().has_value());
    // The restore has to be run by the old version and with the very file that the history names.
    EXPECT_NE(Calls().find("v1.0.0 restore --file " + h[0].backup_file + " --force --replace-schema"),
              std::string::npos);
    ASSERT_EQ(notifier_->texts.size(), 1u);
    std::string label = c.result == "rolled_back" ? "【Tamrel 升级失败,已自动回退】\n" : "【Tamrel 升级失败】\n";
    EXPECT_EQ(notifier_->texts[0], label + "v1.0.0 → v1.1.0\n" + h[0].error);
    if (c.restore_fails) {
      auto b = ReadBlocked();
      ASSERT_TRUE(b.has_value());
      EXPECT_EQ(b->to, "v1.1.0");
      EXPECT_EQ(b->backup_file, h[0].backup_file);
      // A blocked launcher keeps the new version's program, while a rollback deletes it and puts
      // the version on hold.
      EXPECT_TRUE(fs::exists(ProgramPath("v1.1.0")));
    } else {
      EXPECT_EQ(ReadHold(), "v1.1.0");
      EXPECT_FALSE(fs::exists(VersionDir("v1.1.0")));
      EXPECT_FALSE(ReadBlocked().has_value());
    }
  }
}

TEST_F(LauncherTest, InterruptedSwitchIsRestoredAtTheNextStart) {
  Install("v1.0.0");
  Install("v1.1.0");
  WriteCurrent("v1.0.0");
  // A backup_file in the pending entry marks a switch that had already passed its backup. The next
  // start must restore that file and not try v1.1.0 again.
  WritePending({.version = "v1.1.0", .from = "v1.0.0", .source = "online", .backup_file = "b.tamrel-backup"});
  Launcher l = Make("v1.0.0");
  EXPECT_EQ(RunUntil(l, [&] { return Calls().find("v1.0.0 serve") != std::string::npos; }), 0);
  auto h = History();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].result, "rolled_back");
  EXPECT_EQ(h[0].backup_file, "b.tamrel-backup");
  EXPECT_EQ(h[0].error, "上次升级在切换过程中被中断(服务被停止),已恢复升级前备份并回到旧版本,可重新发起升级");
  // The restore has to be the first call of all, before the old version serves on the data.
  EXPECT_EQ(Calls().rfind("v1.0.0 restore --file b.tamrel-backup --force --replace-schema", 0), 0u);
  EXPECT_FALSE(fs::exists(VersionDir("v1.1.0")));
  EXPECT_EQ(ReadCurrent(), "v1.0.0");
}

TEST_F(LauncherTest, NewerLauncherProgramBecomesPendingUnlessHeld) {
  struct Case {
    const char* name;
    std::string hold, pending, want_pending;
  } cases[] = {
      {"plain", "", "", "v1.2.0"},
      {"held", "v1.2.0", "", ""},
      {"newer pending stays", "", "v1.3.0", "v1.3.0"},
      {"older pending replaced", "", "v1.1.0", "v1.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchCwd cwd;
    Install("v1.0.0");
    WriteCurrent("v1.0.0");
    if (!c.hold.empty()) WriteHold(c.hold);
    if (!c.pending.empty()) WritePending({.version = c.pending, .from = "v1.0.0", .source = "cli"});
    // The launcher is v1.2.0 while "current" is v1.0.0, so it counts as newer. A pending v1.3.0
    // outranks it and a pending v1.1.0 does not.
    Launcher l = Make("v1.2.0");
    l.Prepare();
    auto p = ReadPending();
    EXPECT_EQ(p ? p->version : "", c.want_pending);
    // The program is copied into the store even when a newer pending version stays; only the hold
    // prevents it.
    EXPECT_EQ(fs::exists(ProgramPath("v1.2.0")), c.hold.empty());
  }
}

TEST(NewestFileTest, IgnoresPartialAndOlderFiles) {
  testing::ScratchCwd cwd;
  fs::create_directories("b");
  WriteFile("b/old.tar", "x");
  // Ten seconds back is well beyond the one second of tolerance, so the folder has no candidate
  // and the call throws.
  fs::last_write_time("b/old.tar", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  auto t0 = fs::file_time_type::clock::now();
  EXPECT_THROW(NewestFile("b", t0), Error);
  WriteFile("b/new.tar", "x");
  // Written last, so by time alone it would win over new.tar.
  WriteFile("b/newer.tar.part", "x");
  EXPECT_EQ(NewestFile("b", t0), "b/new.tar");
  EXPECT_THROW(NewestFile("missing", t0), Error);
}

}  // namespace
}  // namespace tamrel::upgrade
