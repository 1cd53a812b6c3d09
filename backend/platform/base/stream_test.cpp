/*
 * Writes a file through a buffer smaller than some of its pieces, reads it back through one of
 * another size, and checks that no byte is lost or reordered. It also checks the file's mode and
 * the errors for paths that cannot be opened.
 */
#include "platform/base/stream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/error.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::io {
namespace {

TEST(FileStreams, SmallBuffersCarryPiecesOfAnySize) {
  tamrel::testing::TempDir dir;
  std::string big(100, 'B');
  {
    FileWriter w(dir / "f", 7);
    w.Write("abc");
    w.Write("defgh");  // overflows the buffer
    w.Write(big);      // larger than the buffer
    w.Write("");
    w.Write("z");
    w.Close();
    EXPECT_THROW(w.Write("late"), Error);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FileReader r(dir / "f", 5);
  EXPECT_EQ(r.Peek(3), "abc");
  char buf[4];
  ASSERT_EQ(r.Read(buf, 2), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "ab");
  // The first Peek loaded "abcde" and two bytes were consumed, so "cde" moves to the front and
  // "fg" is read behind it.
  EXPECT_EQ(r.Peek(5), "cdefg");  // refills across the buffer edge
  std::string rest(200, '\0');
  rest.resize(ReadFull(r, rest.data(), rest.size()));
  EXPECT_EQ(rest, "cdefgh" + big + "z");
  EXPECT_EQ(r.Peek(5), "");
  EXPECT_EQ(r.Read(buf, 4), 0u);
}

TEST(FileStreams, MissingFileIsAnError) {
  tamrel::testing::TempDir dir;
  EXPECT_THROW(FileReader(dir / "nope"), Error);
  // Creating a file does not create its missing parent directories.
  EXPECT_THROW(FileWriter(dir / "no/such/dir"), Error);
}

}  // namespace
}  // namespace tamrel::io
