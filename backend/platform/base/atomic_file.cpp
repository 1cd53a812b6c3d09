/*
 * Replaces a file by writing a temporary one in the same folder, flushing it and renaming it over
 * the target. Staying in one folder keeps both names on one file system, which an atomic rename
 * needs.
 */
#include "platform/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/error.hpp"

namespace tamrel::io {
namespace {

[[noreturn]] void Fail(const char* step, const std::string& path, int err) {
  throw Error(std::string(step) + " " + path + ": " + std::strerror(err));
}

void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved first, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) Fail("fsync", dir, err);
}

}  // namespace

void WriteFileAtomic(const std::string& path, std::string_view bytes, int mode) {
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  // "/a/b.json" gives "/a/.b.json.tmp", and a bare "b.json" gives "./.b.json.tmp".
  const std::string tmp = dir + "/." + target.filename().string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Fail("create", tmp, errno);
  auto fail = [&](const char* step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    Fail(step, tmp, err);
  };
  // open applies the umask, and ignores the mode when a leftover temporary already exists.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("chmod", errno);
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `off`.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the name never points at a file still empty on disk.
  if (::fsync(fd) != 0) fail("fsync", errno);
  int rc = ::close(fd);
  // Keeps `fail` from closing the descriptor a second time.
  fd = -1;
  if (rc != 0) fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", errno);
  SyncFolder(dir);
}

}  // namespace tamrel::io
