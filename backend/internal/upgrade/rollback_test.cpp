/*
 * Runs the rollback in scratch working folders, with a small shell script in place of the older
 * program. The script writes its arguments to a file and exits with a chosen status, which makes
 * the restore command observable and lets it fail on demand. Switch builds the history records
 * that decide where the rollback goes. The tests then compare the version files and history with
 * what was there before.
 */
#include "internal/upgrade/rollback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/upgrade/upgrade_testing.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::upgrade {
namespace {

namespace fs = std::filesystem;
using tamrel::testing::ReadFile;
using tamrel::testing::WriteFile;

// An old program whose "restore" records its arguments and environment, and fails when
// asked to.
void InstallFakeProgram(const std::string& version, int restore_exit = 0) {
  fs::create_directories(VersionDir(version));
  std::string path = ProgramPath(version);
  // The output path is relative, so the arguments land in the scratch folder the test runs in.
  WriteFile(path, "#!/bin/sh\necho \"$@ delegated=$TAMREL_DELEGATED\" > restore-args.txt\nexit " +
                      std::to_string(restore_exit) + "\n");
  fs::permissions(path, static_cast<fs::perms>(0755));
}

Record Switch(const std::string& from, const std::string& to, const std::string& result,
              const std::string& source, const std::string& backup, int minute) {
  Record r;
  r.from = from;
  r.to = to;
  r.result = result;
  r.source = source;
  r.backup_file = backup;
  // The minute offset gives records distinct times, so that their order in the history is
  // definite.
  r.started_at = ParseTime("2024-01-01T00:00:00Z") + std::chrono::minutes(minute);
  r.finished_at = r.started_at;
  return r;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RollbackTest, GoesBackOneUpgradeRestoringItsBackup) {
  testing::ScratchCwd cwd;
  InstallFakeProgram("v1.1.0");
  WriteFile("pre.tar.gz", "backup");
  WriteCurrent("v1.2.0");
  SaveRecord(Switch("", "v1.1.0", "installed", "install", "", 1));
  SaveRecord(Switch("v1.1.0", "v1.2.0", "success", "online", "pre.tar.gz", 2));
  // An upgrade to a third version is waiting; the rollback has to drop it, as checked below.
  Pending p;
  p.version = "v1.3.0";
  WritePending(p);
  Record rec = RollbackLast(Ctx::Background());
  EXPECT_EQ(rec.to, "v1.1.0");
  EXPECT_EQ(rec.from, "v1.2.0");
  EXPECT_EQ(rec.backup_file, "pre.tar.gz");
  EXPECT_EQ(ReadFile("restore-args.txt"), "restore --file pre.tar.gz --force --replace-schema delegated=1\n");
  EXPECT_EQ(ReadCurrent(), "v1.1.0");
  EXPECT_EQ(ReadFile("data/versions/hold"), "v1.2.0\n");
  EXPECT_FALSE(ReadPending().has_value());
  auto h = History();
  // Two records saved above plus the rollback's own, which comes first as the newest.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.front().source, "rollback");
  EXPECT_EQ(h.front().result, "success");
}

TEST(RollbackTest, SkipsItsOwnEarlierRecordAndWalksFurtherBack) {
  testing::ScratchCwd cwd;
  InstallFakeProgram("v1.0.0");
  WriteFile("b0.tar.gz", "b");
  WriteCurrent("v1.1.0");
  SaveRecord(Switch("v1.0.0", "v1.1.0", "success", "online", "b0.tar.gz", 1));
  // This newer record also ends at v1.1.0. Taking it as the upgrade to undo would lead to v1.2.0
  // with b1.tar.gz instead of v1.0.0 with b0.tar.gz.
  SaveRecord(Switch("v1.2.0", "v1.1.0", "success", "rollback", "b1.tar.gz", 2));
  Record rec = RollbackLast(Ctx::Background());
  EXPECT_EQ(rec.to, "v1.0.0");
  EXPECT_EQ(rec.backup_file, "b0.tar.gz");
}

TEST(RollbackTest, RefusalsChangeNothing) {
  // Each case lacks one thing a rollback needs, in the order RollbackLast checks them; the last
  // one passes every check and fails in the restore itself.
  struct Case {
    std::string name, current;
    std::vector<Record> history;
    bool old_installed, backup_present;
    int restore_exit;
    std::string want;
  } cases[] = {
      {"never adopted", "", {}, true, true, 0,
       "this deployment is not managed by the launcher yet; nothing to roll back"},
      {"only a failed switch", "v1.2.0", {Switch("v1.1.0", "v1.2.0", "rolled_back", "online", "b", 1)},
       true, true, 0, "no successful upgrade to the current version v1.2.0 is recorded"},
      {"take-over only", "v1.2.0", {Switch("", "v1.2.0", "installed", "install", "", 1)}, true, true, 0,
       "no successful upgrade to the current version v1.2.0 is recorded"},
      {"pruned", "v1.2.0", {Switch("v1.1.0", "v1.2.0", "success", "online", "b", 1)}, false, true, 0,
       "previous version v1.1.0 is no longer installed (data/versions/v1.1.0/tamrel)"},
      {"backup gone", "v1.2.0", {Switch("v1.1.0", "v1.2.0", "success", "online", "b", 1)}, true, false,
       0, "pre-upgrade backup b is missing"},
      {"restore fails", "v1.2.0", {Switch("v1.1.0", "v1.2.0", "success", "online", "b", 1)}, true, true,
       1, "restore pre-upgrade backup with v1.1.0: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchCwd cwd;
    if (c.old_installed) InstallFakeProgram("v1.1.0", c.restore_exit);
    if (c.backup_present) WriteFile("b", "backup");
    // For the deployment that was never adopted no current version is written, and ReadCurrent
    // then gives an empty string.
    if (!c.current.empty()) WriteCurrent(c.current);
    for (const auto& r : c.history) SaveRecord(r);
    EXPECT_EQ(ErrorOf([] { RollbackLast(Ctx::Background()); }), c.want);
    EXPECT_EQ(ReadCurrent(), c.current);
    EXPECT_EQ(ReadHold(), "");
    // The count must be unchanged: a refused or failed rollback leaves no record of its own.
    EXPECT_EQ(History().size(), c.history.size());
  }
}

}  // namespace
}  // namespace tamrel::upgrade
