/*
 * Picks a signing secret from the configured text or a key file and, when neither is long enough,
 * makes a random one and stores it. ResolveSecret drives the POSIX helpers in order: read the key
 * file, create its folders, write a private temporary file, then rename that over the key. The
 * helpers throw an Error that names the operation and path, and ResolveSecret wraps it with the
 * step that failed. Between calls the state lives in the key file.
 */
#include "internal/auth/secret.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/utils/text.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/random.hpp"

namespace tamrel::auth {
namespace {

constexpr size_t kGeneratedKeyBytes = 32;

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

// The whole file, or nullopt when it does not exist. Throws for any other failure.
std::optional<std::string> ReadKeyFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file may lead to a new key. Other failures throw, as ResolveSecret would
    // otherwise replace a key that exists but cannot be read just now.
    if (errno == ENOENT) return std::nullopt;
    throw SysError("open", path, errno);
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw SysError("read", path, err);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// mkdir -p with mode 0755 for the folders that are missing.
void MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    // For "/a/b" the prefix grows as "/", "/a", "/a/b". A part that exists gives EEXIST and passes
    // when stat finds a folder there, also through a link.
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw SysError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
}

// Creates `path` afresh with mode 0600 and writes `data`, flushed to disk. A leftover file
// of an earlier attempt is removed first, so its mode is never inherited.
void WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SysError("remove", path, errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SysError("open", path, errno);
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw SysError(op, path, err);
  };
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only a part: if 40 of 65 bytes go out, the next call starts at byte 40 with
    // 25 left.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("sync");
  if (::close(fd) != 0) {
    // fail() does not fit here, because it would close the descriptor a second time.
    int err = errno;
    ::unlink(path.c_str());
    throw SysError("close", path, err);
  }
}

}  // namespace

ResolvedSecret ResolveSecret(std::string_view configured, const std::filesystem::path& key_file) {
  std::string_view trimmed = utils::TrimSpace(configured);
  // The placeholder has 23 bytes, so the length test alone would let it through.
  if (trimmed.size() >= kMinSecretBytes && trimmed != kSecretPlaceholder) {
    return {std::string(trimmed), false, false};
  }

  std::optional<std::string> content;
  try {
    content = ReadKeyFile(key_file);
  } catch (const Error& e) {
    throw Error::Wrap(fmt::format("read jwt key {}", key_file.string()), e);
  }
  if (content) {
    // The file's content is not compared with the placeholder: it was written here.
    std::string_view key = utils::TrimSpace(*content);
    if (key.size() >= kMinSecretBytes) return {std::string(key), true, false};
  }

  std::string hex;
  try {
    hex = crypto::RandomHex(kGeneratedKeyBytes);
  } catch (const Error& e) {
    throw Error::Wrap("generate jwt key", e);
  }
  try {
    MakeDirs(key_file.parent_path());
  } catch (const Error& e) {
    throw Error::Wrap("create jwt key dir", e);
  }
  std::filesystem::path tmp = key_file;
  tmp += ".tmp";
  try {
    WritePrivateFile(tmp, hex + "\n");
  } catch (const Error& e) {
    throw Error::Wrap("write jwt key", e);
  }
  if (::rename(tmp.c_str(), key_file.c_str()) != 0) {
    Error cause = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    throw Error::Wrap("write jwt key", cause);
  }
  // The secret goes back without the line feed; a later call trims the file's content and gets the
  // same 64 digits.
  return {hex, true, true};
}

}  // namespace tamrel::auth
