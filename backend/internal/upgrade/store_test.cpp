/*
 * Exercises the versions store through real files and checks both what its readers return and the
 * exact bytes, names and modes its writers leave on disk. Tests that touch files first create a
 * ScratchCwd, so the store's relative paths land in a fresh folder and no state passes from one
 * test to the next. State files are either written by the store and read back, or planted by hand
 * with WriteFile to show how damaged content is read. The working directory and the TZ variable
 * belong to the whole process, so these tests must not run on parallel threads.
 */
#include "internal/upgrade/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/upgrade/upgrade_testing.hpp"
#include "platform/base/error.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::upgrade {
namespace {

namespace fs = std::filesystem;
using tamrel::testing::ReadFile;
using tamrel::testing::WriteFile;

// Builds the least that InstalledVersions accepts: a folder with a program file in it. The name is
// not checked, so tests can also plant folders such as "latest" that the store has to pass over.
void Install(const std::string& v) {
  fs::create_directories(VersionDir(v));
  WriteFile(ProgramPath(v), "x");
}

// Nothing creates data/versions here, so the readers must cope with the whole folder missing, not
// just their own file.
TEST(StoreTest, ReadersTreatMissingFilesAsNothingRecorded) {
  testing::ScratchCwd cwd;
  EXPECT_EQ(ReadCurrent(), "");
  EXPECT_FALSE(ReadPending().has_value());
  EXPECT_FALSE(ReadBlocked().has_value());
  EXPECT_EQ(ReadHold(), "");
  EXPECT_TRUE(History().empty());
  EXPECT_TRUE(InstalledVersions().empty());
  ClearPending();  // no error
}

TEST(StoreTest, CurrentIsTrimmedAndWrittenWithALineFeed) {
  testing::ScratchCwd cwd;
  fs::create_directories(kVersionsDir);
  WriteFile("data/versions/current", " v1.2.0\r\n");
  EXPECT_EQ(ReadCurrent(), "v1.2.0");
  WriteCurrent("v1.3.0");
  EXPECT_EQ(ReadFile("data/versions/current"), "v1.3.0\n");
  // The mask drops the file type bits that stat returns along with the permissions.
  struct stat st{};
  ASSERT_EQ(::stat("data/versions/current", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists("data/versions/.current.tmp"));
}

// The first write leaves requested_by and backup_file empty and so shows four keys; the second
// fills both and replaces the whole file.
TEST(StoreTest, PendingRoundTripsWithKeysInOrderAndEmptyOnesLeftOut) {
  testing::ScratchCwd cwd;
  Pending p;
  p.version = "v1.1.0";
  p.from = "v1.0.0";
  p.source = "cli";
  p.requested_at = ParseTime("2024-03-01T00:30:00.25Z");
  WritePending(p);
  // The comparison is byte for byte: two-space indent and no line feed after the closing brace.
  // The time goes through FormatTime because its offset depends on the zone of the machine running
  // the test.
  EXPECT_EQ(ReadFile("data/versions/pending.json"),
            "{\n  \"version\": \"v1.1.0\",\n  \"from\": \"v1.0.0\",\n  \"source\": \"cli\",\n"
            "  \"requested_at\": \"" + FormatTime(p.requested_at) + "\"\n}");
  p.requested_by = "张三";
  p.backup_file = "data/backups/pre-upgrade/a.tar.gz";
  WritePending(p);
  auto got = ReadPending();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->version, "v1.1.0");
  EXPECT_EQ(got->from, "v1.0.0");
  EXPECT_EQ(got->requested_by, "张三");
  EXPECT_EQ(got->backup_file, p.backup_file);
  EXPECT_EQ(got->requested_at, p.requested_at);
  ClearPending();
  EXPECT_FALSE(ReadPending().has_value());
}

// The two markers fail in different ways: a damaged pending.json throws, so no upgrade is read
// from it, while a damaged blocked.json still yields a value.
TEST(StoreTest, DamagedMarkers) {
  testing::ScratchCwd cwd;
  fs::create_directories(kVersionsDir);
  WriteFile("data/versions/pending.json", "{");
  try {
    ReadPending();
    ADD_FAILURE() << "damaged pending.json accepted";
  } catch (const Error& e) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The cause after
    // the prefix is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("parse data/versions/pending.json: ", 0), 0u) << e.what();
  }
  // An empty or damaged blocked.json still blocks.
  for (const char* text : {"", "not json"}) {
    WriteFile("data/versions/blocked.json", text);
    auto b = ReadBlocked();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->reason.rfind("blocked.json is unreadable: ", 0), 0u) << b->reason;
    EXPECT_EQ(b->from, "");
  }
  WriteFile("data/versions/hold", "");
  EXPECT_EQ(ReadHold(), "");
  fs::remove("data/versions/hold");
  // A folder in place of the file makes the read fail for a reason other than a missing file, and
  // does so even for root, whom file modes would not stop.
  fs::create_directories("data/versions/hold");  // unreadable as a file
  EXPECT_EQ(ReadHold(), "");
}

TEST(StoreTest, BlockedAndHoldRoundTrip) {
  testing::ScratchCwd cwd;
  Blocked b{"v1.0.0", "v1.1.0", "data/backups/x.tar.gz", "恢复失败", std::chrono::system_clock::now()};
  WriteBlocked(b);
  auto got = ReadBlocked();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->to, "v1.1.0");
  EXPECT_EQ(got->reason, "恢复失败");
  // The clock's current time can carry a fraction down to its finest tick, so equality here shows
  // that formatting drops no digit that counts.
  EXPECT_EQ(got->at, b.at);
  WriteHold("v1.2.0");
  EXPECT_EQ(ReadFile("data/versions/hold"), "v1.2.0\n");
  EXPECT_EQ(ReadHold(), "v1.2.0");
  ClearHold();
  EXPECT_EQ(ReadHold(), "");
}

TEST(StoreTest, TimesAreRfc3339WithTrimmedFraction) {
  Time t = ParseTime("2024-03-01T08:30:00.250+08:00");
  EXPECT_EQ(t, ParseTime("2024-03-01T00:30:00.25Z"));
  std::string text = FormatTime(t);
  EXPECT_EQ(ParseTime(text), t);
  // Holds in any zone whose offset is whole minutes, as only hours and minutes shift.
  EXPECT_NE(text.find(":00.25"), std::string::npos) << text;
  // One instant in three zones. New York is five hours behind UTC, so 00:30 on 1 March becomes
  // 19:30 on 29 February, which checks that the date moves with the hour in a leap year.
  struct Zone {
    const char* tz;
    const char* want;
  } zones[] = {{"UTC", "2024-03-01T00:30:00.25Z"}, {"Asia/Shanghai", "2024-03-01T08:30:00.25+08:00"},
               {"America/New_York", "2024-02-29T19:30:00.25-05:00"}};
  const char* old = std::getenv("TZ");
  // Copied before the loop because setenv may invalidate the text getenv pointed to. Afterwards
  // the old pointer serves only to tell whether TZ was set.
  std::string saved = old ? old : "";
  for (const auto& z : zones) {
    setenv("TZ", z.tz, 1);
    // Makes the C library take up the new TZ; without it local time conversion may go on using the
    // previous zone.
    tzset();
    EXPECT_EQ(FormatTime(t), z.want);
  }
  EXPECT_EQ(FormatTime(ParseTime("2024-03-01T00:30:00Z")).find('.'), std::string::npos);
  // An unset TZ is removed again rather than set to empty, since an empty TZ means UTC and not the
  // system's zone.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  // In turn: no text, a date without a time, a time without an offset, and an offset without its
  // colon.
  for (const char* bad : {"", "2024-03-01", "2024-03-01T08:30:00", "2024-03-01T08:30:00+0800"}) {
    EXPECT_THROW(ParseTime(bad), Error) << bad;
  }
}

// A Time holds the years 1677-2262 only; a time beyond is refused, never wrapped round.
TEST(StoreTest, TimesBeyondTheRangeOfTimeAreRefused) {
  // The limits follow from a signed 64-bit count of nanoseconds, about 292 years either side of
  // 1970. They fall inside 1677 and 2262, so January 1677 is refused while December 1677 is
  // accepted below.
  for (const char* bad : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2262-12-31T00:00:00Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_THROW(ParseTime(bad), Error) << bad;
  }
  using namespace std::chrono;
  // The first two cases lie before 1970, where the count is negative and the fraction must still
  // move the time forward. The last is within a day of the upper limit.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"1677-12-01T00:00:00Z", Time(sys_days(year(1677) / 12 / 1))},
      {"1754-08-30T22:43:41.128654Z", Time(sys_days(year(1754) / 8 / 30) + hours(22) + minutes(43) +
                                           seconds(41) + microseconds(128654))},
      {"1970-01-01T00:00:00Z", Time{}},
      {"2262-04-11T00:00:00Z", Time(sys_days(year(2262) / 4 / 11))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
    EXPECT_EQ(ParseTime(FormatTime(c.want)), c.want) << c.text;
  }
}

TEST(StoreTest, HistoryIsNewestFirstSkipsDamagedFilesAndKeepsFifty) {
  testing::ScratchCwd cwd;
  Time base = ParseTime("2024-01-01T00:00:00Z");
  // Starts are one second apart because file names come from started_at; equal times would give
  // equal names.
  for (int i = 0; i < 50; ++i) {
    Record r;
    r.to = "v1.0." + std::to_string(i);
    r.result = "success";
    r.started_at = base + std::chrono::seconds(i);
    r.finished_at = r.started_at;
    SaveRecord(r);
  }
  EXPECT_TRUE(fs::exists("data/versions/history/20240101-000000.000.json"));
  WriteFile("data/versions/history/zz-damaged.json", "{");
  // Valid JSON under a hidden name: it would raise the count of records below if History listed
  // it.
  WriteFile("data/versions/history/.hidden.json", "{}");
  Record last;
  last.to = "v2.0.0";
  last.result = "installed";
  last.source = "install";
  last.started_at = base + std::chrono::hours(1) + std::chrono::milliseconds(7);
  last.finished_at = last.started_at;
  // This save makes 52 visible files: fifty records, the damaged one and this one. Keeping fifty
  // removes v1.0.0 and v1.0.1, so 48 old records and the new one remain readable, 49 in all, with
  // v1.0.2 the oldest.
  SaveRecord(last);
  // The oldest by name went; the damaged file sorts last by name and stays (unreadable).
  EXPECT_FALSE(fs::exists("data/versions/history/20240101-000000.000.json"));
  EXPECT_TRUE(fs::exists("data/versions/history/20240101-010000.007.json"));
  auto h = History();
  ASSERT_EQ(h.size(), 49u);
  EXPECT_EQ(h.front().to, "v2.0.0");
  EXPECT_EQ(h.front().source, "install");
  EXPECT_EQ(h.back().to, "v1.0.2");
  std::string text = ReadFile("data/versions/history/20240101-010000.007.json");
  // An empty from is left out of the file, not written as an empty string.
  EXPECT_EQ(text.find("\"from\""), std::string::npos);
  EXPECT_LT(text.find("\"to\""), text.find("\"result\""));
}

// The order is by number, so v1.10.0 comes before v1.9.0, and a release comes before its own rc.
// Left out are a name that is no version, a version folder without a program, a hidden folder and
// a plain file named like a version.
TEST(StoreTest, InstalledVersionsListsOnlyVersionFoldersWithAProgram) {
  testing::ScratchCwd cwd;
  for (const char* v : {"v1.9.0", "v1.10.0", "v1.10.0-rc.1", "latest"}) Install(v);
  fs::create_directories("data/versions/v2.0.0");  // no program
  fs::create_directories("data/versions/.download-1/");
  WriteFile("data/versions/v3.0.0", "a file");
  EXPECT_EQ(InstalledVersions(), (std::vector<std::string>{"v1.10.0", "v1.10.0-rc.1", "v1.9.0"}));
}

// Of v1.0.0 to v1.6.0 the three newest are v1.6.0, v1.5.0 and v1.4.0. The first case names two of
// these and still ends with three, so `keep` does not add places; the second names two older ones
// and ends with five.
TEST(StoreTest, PruningKeepsTheThreeNewestAndTheNamedOnes) {
  struct Case {
    std::vector<std::string> keep;
    std::vector<std::string> left;
  } cases[] = {
      {{"v1.5.0", "v1.4.0"}, {"v1.6.0", "v1.5.0", "v1.4.0"}},
      {{"v1.1.0", "v1.0.0"}, {"v1.6.0", "v1.5.0", "v1.4.0", "v1.1.0", "v1.0.0"}},
  };
  for (const auto& c : cases) {
    // Created inside the loop so each case prunes a full set of seven.
    testing::ScratchCwd cwd;
    for (int i = 0; i <= 6; ++i) Install("v1." + std::to_string(i) + ".0");
    Install("latest");
    fs::create_directories("data/versions/v0.1.0");
    PruneVersions(c.keep);
    EXPECT_EQ(InstalledVersions(), c.left);
    // Pruning touches only what counts as an installed version: a folder with another name, or one
    // without a program, stays.
    EXPECT_TRUE(fs::exists("data/versions/latest/tamrel"));
    EXPECT_TRUE(fs::exists("data/versions/v0.1.0"));
  }
}

TEST(StoreTest, InstallBinaryCopiesAnExecutableAndLeavesNoTemporaryFile) {
  testing::ScratchCwd cwd;
  WriteFile("src", "program bytes");
  InstallBinary("src", "v1.2.0");
  EXPECT_EQ(ReadFile("data/versions/v1.2.0/tamrel"), "program bytes");
  struct stat st{};
  ASSERT_EQ(::stat("data/versions/v1.2.0/tamrel", &st), 0);
  // The executable mode is the store's doing, as the source was written as an ordinary file.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists("data/versions/v1.2.0/tamrel.tmp"));
  // A failed copy must throw and also leave no partial file behind.
  EXPECT_THROW(InstallBinary("missing", "v1.3.0"), Error);
  EXPECT_FALSE(fs::exists("data/versions/v1.3.0/tamrel.tmp"));
}

TEST(StoreTest, TempDirMakesHiddenUniqueFolders) {
  testing::ScratchCwd cwd;
  std::string a = TempDir(".download-"), b = TempDir(".download-");
  EXPECT_NE(a, b);
  // The path is relative, like the rest of the store, and the leading dot means the name can never
  // parse as a version.
  EXPECT_EQ(a.rfind("data/versions/.download-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(a));
}

}  // namespace
}  // namespace tamrel::upgrade
