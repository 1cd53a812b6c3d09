/*
 * Settles which file a SQLite DSN means and makes sure its directory exists. ResolveSQLiteDSN
 * hands URIs and in-memory DSNs back untouched, and turns a plain path into one whose directory
 * has been created. SQLitePath deals with the DSNs that have no file, or name it inside a URI, and
 * leaves plain paths to ResolveSQLiteDSN. So asking for a plain path can write to the disk, while
 * asking for a URI's path does not.
 */
#include "platform/sql/sqlite_dsn.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/base/error.hpp"
#include "platform/sql/value.hpp"

namespace tamrel::sql {
namespace {

// The directory part of a path, as a shell's dirname gives it ("." for a bare name).
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/x.db" leaves an empty string here, which the return turns into "/"; "a//x.db" leaves "a/",
  // which the loop trims to "a".
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// The shortest lexically equal path: no "." parts, no empty parts, ".." resolved where
// it can be (as a path join gives it).
std::string CleanPath(const std::string& path) {
  bool abs = path.starts_with("/");
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that the last part, which ends at path.size(), moves i past the end
  // and stops the loop. A trailing slash only adds one empty part, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // "/srv/app/../y.db" drops "app" and gives "/srv/y.db". With nothing left to drop, a
      // relative path keeps its "..", while an absolute one ignores it, as nothing lies above the
      // root. Only the text is used, so symbolic links are not followed.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Creates `dir` and its missing parents; throws tamrel::Error on failure.
void MkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw Error(fmt::format("mkdir {}: not a directory", dir));
  }
  size_t slash = dir.find_last_of('/');
  // Parents come first, because mkdir makes one level at a time. The recursion ends at a directory
  // that exists, or when no parent is left in the text.
  if (slash != std::string::npos && slash > 0) MkdirAll(dir.substr(0, slash));
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw Error(fmt::format("mkdir {}: {}", dir, strerror(errno)));
  }
}

}  // namespace

std::string ResolveSQLiteDSN(std::string_view dsn, std::string_view config_dir) {
  if (dsn.starts_with("file:") || dsn.find(":memory:") != std::string_view::npos) {
    return std::string(dsn);
  }
  std::string path(dsn);
  // Without a config directory the path stays exactly as written, and is not cleaned either.
  if (!path.starts_with("/") && !config_dir.empty()) {
    std::string dir(config_dir);
    if (!dir.ends_with("/")) dir += '/';
    path = CleanPath(dir + path);
  }
  std::string dir = DirName(path);
  try {
    MkdirAll(dir);
  } catch (const Error& e) {
    throw Error::Wrap(fmt::format("create sqlite dir {}", dir), e);
  }
  return path;
}

std::string SQLitePath(std::string_view dsn, std::string_view config_dir) {
  // This must precede the "file:" branch: "file:x.db?mode=memory" looks like it names a file but
  // has none.
  if (dsn.find(":memory:") != std::string_view::npos || dsn.find("mode=memory") != std::string_view::npos) {
    throw Error(fmt::format("sqlite dsn {} is an in-memory database and has no file", Quote(dsn)));
  }
  if (dsn.starts_with("file:")) {
    std::string_view rest = dsn.substr(5);
    rest = rest.substr(0, rest.find('?'));
    if (rest.starts_with("//")) rest.remove_prefix(2);
    if (rest.empty()) throw Error(fmt::format("sqlite dsn {} has no file path", Quote(dsn)));
    return std::string(rest);
  }
  return ResolveSQLiteDSN(dsn, config_dir);
}

}  // namespace tamrel::sql
