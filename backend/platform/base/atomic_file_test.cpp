/*
 * Runs WriteFileAtomic on real files in a temporary folder: a successful replacement, a rename
 * that fails and a folder that does not exist. The failure cases check the start of the error
 * text, which names the step and the temporary file, and leave out the system's reason.
 */
#include "platform/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/base/error.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::io {
namespace {

namespace fs = std::filesystem;
using tamrel::testing::ReadFile;

int Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(WriteFileAtomic, ReplacesTheFileWithTheModeAskedAndLeavesNothingBeside) {
  tamrel::testing::TempDir dir;
  const std::string path = dir / "state.json";
  tamrel::testing::WriteFile(path, "old and longer content");
  ::chmod(path.c_str(), 0644);
  // This umask would cut 0640 down to 0600 if the mode were only passed to open.
  const mode_t before = ::umask(077);  // the mode holds whatever the umask
  WriteFileAtomic(path, "new", 0640);
  ::umask(before);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Mode(path), 0640);
  // Empty content skips the write loop, yet the old bytes must still go.
  WriteFileAtomic(path, "", 0600);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Mode(path), 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A leftover ".state.json.tmp" would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomic, AFailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  tamrel::testing::TempDir dir;
  // A folder in the way of the rename: the write succeeds, the rename fails.
  const std::string path = dir / "taken";
  // A plain file cannot be renamed over a folder.
  fs::create_directories(fs::path(path) / "inside");
  try {
    WriteFileAtomic(path, "data");
    FAIL() << "no error";
  } catch (const Error& e) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("rename " + (dir / ".taken.tmp") + ": ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(fs::path(path) / "inside"));
  EXPECT_FALSE(fs::exists(dir / ".taken.tmp"));
}

// Creating the temporary file is the first step to fail, so the error names it and not the target.
TEST(WriteFileAtomic, AMissingFolderIsAnError) {
  tamrel::testing::TempDir dir;
  const std::string path = dir / "no/such/file";
  try {
    WriteFileAtomic(path, "data");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create " + (dir / "no/such/.file.tmp") + ": ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace tamrel::io
