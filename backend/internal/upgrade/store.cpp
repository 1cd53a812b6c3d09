/*
 * Keeps the state of upgrades as small files below kVersionsDir, next to one folder per installed
 * version that holds its program. Nothing is cached: each read goes to the disk, and a missing
 * state file reads as "nothing there" and not as an error. State files are written through
 * WriteFileAtomic, which creates the folder when needed. The readers differ on damaged content: a
 * pending record throws, a block stays a block, and an unreadable hold or history entry is passed
 * over. The version list comes from the folders themselves, and pruning depends on its order.
 */
#include "internal/upgrade/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "internal/upgrade/version.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/atomic_file.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/random.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHistoryKeep = 50;

std::string Path(std::string_view name) { return std::string(kVersionsDir) + "/" + std::string(name); }

// The error number is a parameter because a close or a removal before the call may change errno;
// callers save it first.
[[noreturn]] void SysFail(const std::string& what, const std::string& path, int err) {
  throw Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// A folder that already exists keeps its mode. When several levels are created, the 0750 goes to
// the last one, and its parents get the default mode.
void MakeDir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0750);
}

// Read a whole file; nullopt when it does not exist, Error for other failures.
std::optional<std::string> ReadFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    SysFail("open", path, errno);
  }
  std::string out;
  std::vector<char> buf(65536);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      SysFail("read", path, e);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A rename is a change to the directory, so the directory itself must be synced for the new name
// to survive a crash.
void FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) SysFail("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) SysFail("fsync", dir, e);
}

// For cleanup where a missing file or a failed removal must not hide the original error or stop
// the work.
void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A small JSON object writer with two-space indentation and keys in the order added.
class Pretty {
 public:
  // A skipped empty value returns before first_ is touched, so the next key still gets the right
  // opening brace or comma.
  void Str(std::string_view key, std::string_view value, bool omit_empty = false) {
    if (omit_empty && value.empty()) return;
    out_ += first_ ? "{\n  " : ",\n  ";
    first_ = false;
    json::AppendString(out_, key);
    out_ += ": ";
    json::AppendString(out_, value);
  }
  // Nothing has been added while first_ is still true, so the opening brace is missing as well and
  // the empty object is returned whole.
  std::string Done() {
    if (first_) return "{}";
    return out_ + "\n}";
  }

 private:
  std::string out_;
  bool first_ = true;
};

// A missing key and a value that is not a string both read as empty. This is what lets the writers
// leave out empty fields.
std::string Field(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// A missing or empty field gives the epoch, whereas text that is present but malformed throws from
// ParseTime.
Time TimeField(const boost::json::object& o, std::string_view key) {
  std::string t = Field(o, key);
  if (t.empty()) return Time{};
  return ParseTime(t);
}

boost::json::object ParseObject(std::string_view text) {
  boost::json::value v = json::Parse(text);
  // Text can be valid JSON and still be a list or a number; it is refused here, before the fields
  // are looked up.
  if (!v.is_object()) throw Error("not a JSON object");
  return v.as_object();
}

// The optional fields are left out when empty, and DecodeRecord reads a missing field as empty, so
// a record comes back the same. The target, the result and both times are written in any case.
std::string EncodeRecord(const Record& r) {
  Pretty p;
  p.Str("from", r.from, true);
  p.Str("to", r.to);
  p.Str("source", r.source, true);
  p.Str("by", r.by, true);
  p.Str("result", r.result);
  p.Str("error", r.error, true);
  p.Str("backup_file", r.backup_file, true);
  p.Str("started_at", FormatTime(r.started_at));
  p.Str("finished_at", FormatTime(r.finished_at));
  return p.Done();
}

Record DecodeRecord(std::string_view text) {
  auto o = ParseObject(text);
  Record r;
  r.from = Field(o, "from");
  r.to = Field(o, "to");
  r.source = Field(o, "source");
  r.by = Field(o, "by");
  r.result = Field(o, "result");
  r.error = Field(o, "error");
  r.backup_file = Field(o, "backup_file");
  r.started_at = TimeField(o, "started_at");
  r.finished_at = TimeField(o, "finished_at");
  return r;
}

// The name is UTC down to the millisecond, with fixed widths, so sorting by name is sorting by
// time; SaveRecord depends on that. 03:04:05.067 on 2 January 2024 gives
// "20240102-030405.067.json". Two records that start in the same millisecond share a name, and the
// later one replaces the earlier.
std::string HistoryFileName(Time t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(ms));
  auto frac = ms.time_since_epoch().count() % 1000;
  // The cast to seconds rounds towards zero. One millisecond before 1970 gives 0 seconds and -1
  // ms, which becomes second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}.{:03d}.json", buf, static_cast<int>(frac));
}

// The record files of the history folder in directory order: "*.json", work files
// (leading ".") left out. None when the folder cannot be read.
std::vector<std::string> HistoryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // The size test keeps out a file named just ".json" and makes the comparison of the last five
    // characters valid.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n[0] != '.') {
      names.push_back(std::move(n));
    }
  }
  return names;
}

}  // namespace

// The version is joined as it is, without a check. The caller must pass the name of a single
// folder.
std::string VersionDir(std::string_view version) { return Path(version); }
std::string ProgramPath(std::string_view version) {
  return Path(version) + "/" + kProgramName;
}

// Writes local time with its UTC offset and up to nine fraction digits. Trailing zeros are
// dropped, so half a second becomes ".5" and a whole second has no fraction at all.
std::string FormatTime(Time t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t).time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 need a borrow: -1 ns becomes second -1 plus
  // 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken before the offset is made positive, so that hours and minutes divide
    // cleanly: -12600 seconds becomes "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Reads what FormatTime writes, and also a lower-case z and fractions longer than nine digits.
// Anything else throws, including text left over after the zone.
Time ParseTime(std::string_view text) {
  auto bad = [&] { return Error(fmt::format("invalid time {}", utils::Quote(text))); };
  // Nineteen characters of date and time plus at least one for the zone; this also makes the
  // fixed-length cut below valid.
  if (text.size() < 20) throw bad();
  std::tm tm{};
  std::string head(text.substr(0, 19));
  const char* end = ::strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // A non-null result alone is not enough: characters that strptime left unread also make the text
  // invalid.
  if (end == nullptr || *end != '\0') throw bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the ninth are skipped without rounding. Shorter fractions are filled up
      // below, so ".5" becomes 500000000 ns.
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) throw bad();
    while (digits++ < 9) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    // The zone was found to be exactly six characters long, so both digits lie inside the text.
    auto num = [&](size_t p) {
      if (text[p] < '0' || text[p] > '9' || text[p + 1] < '0' || text[p + 1] > '9') throw bad();
      return (text[p] - '0') * 10 + (text[p + 1] - '0');
    };
    offset = num(i + 1) * 3600 + num(i + 4) * 60;
    if (text[i] == '-') offset = -offset;
    i += 6;
  } else {
    throw bad();
  }
  if (i != text.size()) throw bad();
  // timegm takes the fields as UTC, so the offset has to be subtracted: 08:00 at +08:00 is 28800
  // seconds less, which is midnight UTC.
  int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset;
  // A Time counts nanoseconds in 64 bits (the years 1677-2262): a time beyond that is
  // refused, not wrapped round into another year.
  const __int128 ns = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    throw bad();
  }
  return Time{} + std::chrono::duration_cast<Time::duration>(
                      std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

void WriteFileAtomic(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  // A bare file name has no parent, so the current directory stands in for it.
  MakeDir(target.has_parent_path() ? target.parent_path().string() : ".");
  io::WriteFileAtomic(path, bytes, 0640);
}

std::string ReadCurrent() {
  auto s = ReadFileIfExists(Path("current"));
  if (!s) return "";
  // Trimming removes the newline that WriteCurrent adds, so the result can be compared with a
  // version directly.
  return std::string(utils::TrimSpace(*s));
}

void WriteCurrent(std::string_view version) {
  WriteFileAtomic(Path("current"), std::string(version) + "\n");
}

// No file means that no upgrade is pending. A file that cannot be parsed throws, with its path in
// the message, so that a damaged request is not mistaken for none.
std::optional<Pending> ReadPending() {
  std::string path = Path("pending.json");
  auto s = ReadFileIfExists(path);
  if (!s) return std::nullopt;
  try {
    auto o = ParseObject(*s);
    Pending p;
    p.version = Field(o, "version");
    p.from = Field(o, "from");
    p.source = Field(o, "source");
    p.requested_by = Field(o, "requested_by");
    p.requested_at = TimeField(o, "requested_at");
    p.backup_file = Field(o, "backup_file");
    return p;
  } catch (const std::exception& e) {
    throw Error::Wrap("parse " + path, e);
  }
}

void WritePending(const Pending& p) {
  Pretty w;
  w.Str("version", p.version);
  w.Str("from", p.from);
  w.Str("source", p.source);
  w.Str("requested_by", p.requested_by, true);
  w.Str("requested_at", FormatTime(p.requested_at));
  w.Str("backup_file", p.backup_file, true);
  WriteFileAtomic(Path("pending.json"), w.Done());
}

void ClearPending() {
  std::string path = Path("pending.json");
  // A file that is already gone counts as cleared. Other failures throw, because the pending
  // record would still be there.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) SysFail("remove", path, errno);
}

std::optional<Blocked> ReadBlocked() {
  auto s = ReadFileIfExists(Path("blocked.json"));
  if (!s) return std::nullopt;
  try {
    auto o = ParseObject(*s);
    Blocked b;
    b.from = Field(o, "from");
    b.to = Field(o, "to");
    b.backup_file = Field(o, "backup_file");
    b.reason = Field(o, "reason");
    b.at = TimeField(o, "at");
    return b;
  } catch (const std::exception& e) {
    // A damaged file still counts as a block, with the parse error as its reason. Returning
    // nothing here would lift the block by accident.
    Blocked b;
    b.reason = std::string("blocked.json is unreadable: ") + e.what();
    return b;
  }
}

void WriteBlocked(const Blocked& b) {
  Pretty w;
  w.Str("from", b.from);
  w.Str("to", b.to);
  w.Str("backup_file", b.backup_file);
  w.Str("reason", b.reason);
  w.Str("at", FormatTime(b.at));
  WriteFileAtomic(Path("blocked.json"), w.Done());
}

// An unreadable file gives the same result as no hold, so a caller cannot tell the two apart.
std::string ReadHold() {
  try {
    auto s = ReadFileIfExists(Path("hold"));
    return s ? std::string(utils::TrimSpace(*s)) : "";
  } catch (const Error&) {
    return "";
  }
}

// Best effort: a failed write is dropped, and the caller learns nothing of it.
void WriteHold(std::string_view version) {
  try {
    WriteFileAtomic(Path("hold"), std::string(version) + "\n");
  } catch (const Error&) {
  }
}

void ClearHold() { RemoveQuietly(Path("hold")); }

void SaveRecord(const Record& r) {
  std::string dir = Path("history");
  MakeDir(dir);
  WriteFileAtomic(dir + "/" + HistoryFileName(r.started_at), EncodeRecord(r));
  std::vector<std::string> names = HistoryNames(dir);
  std::sort(names.begin(), names.end());
  // Names sort oldest first, so the surplus is at the front: with 53 files, indexes 0 to 2 are
  // removed. Adding on the left avoids the unsigned wrap-round that subtracting 50 from a shorter
  // list would cause.
  for (size_t i = 0; i + kHistoryKeep < names.size(); ++i) RemoveQuietly(dir + "/" + names[i]);
}

// Newest first. A record that vanishes or cannot be decoded is skipped by itself, so one damaged
// file does not hide the rest. Without a history folder the result is empty.
std::vector<Record> History() {
  std::vector<Record> out;
  std::string dir = Path("history");
  for (const auto& n : HistoryNames(dir)) {
    try {
      auto s = ReadFileIfExists(dir + "/" + n);
      if (!s) continue;
      out.push_back(DecodeRecord(*s));
    } catch (const std::exception&) {
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Record& a, const Record& b) { return a.started_at > b.started_at; });
  return out;
}

std::vector<std::string> InstalledVersions() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(kVersionsDir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that a failed check on one entry does not end the loop, which
    // stops on ec.
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::string n = it->path().filename().string();
    if (!IsValidVersion(n)) continue;
    // A folder without its program does not count as installed.
    if (!fs::exists(it->path() / kProgramName, e2)) continue;
    out.push_back(n);
  }
  // Highest version first, as CompareVersions ranks them; PruneVersions counts from the front of
  // this list.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
  return out;
}

// The three highest versions stay in any case, and older ones stay only if listed in keep. With
// five versions installed and the lowest one in keep, just the fourth is removed. A failed removal
// is ignored.
void PruneVersions(const std::vector<std::string>& keep) {
  auto installed = InstalledVersions();
  for (size_t i = 3; i < installed.size(); ++i) {
    if (std::find(keep.begin(), keep.end(), installed[i]) != keep.end()) continue;
    std::error_code ec;
    fs::remove_all(VersionDir(installed[i]), ec);
  }
}

// Copies into a temporary file in the target folder, syncs it and renames it over the destination.
// A reader of the destination finds the old program or the complete new one, not a partial copy.
void InstallBinary(const std::string& source, std::string_view version) {
  std::string dir = VersionDir(version);
  MakeDir(dir);
  std::string dest = ProgramPath(version);
  std::string tmp = dest + ".tmp";
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) SysFail("open", source, errno);
  // The umask may take bits away from this mode, which is why it is set again on the open file
  // after the copy.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    SysFail("create", tmp, e);
  }
  // For use while both files are open, since it closes them. The steps after the close do their
  // own cleanup. The error number is passed by value, so the closes cannot change it.
  auto fail = [&](const char* what, const std::string& p, int e) {
    ::close(in);
    ::close(out);
    RemoveQuietly(tmp);
    SysFail(what, p, e);
  };
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", source, errno);
    }
    if (n == 0) break;
    // A write may take fewer bytes than offered, so the rest is offered again from the new offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail("write", tmp, errno);
      }
      off += w;
    }
  }
  ::fchmod(out, 0755);
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(out) != 0) fail("fsync", tmp, errno);
  ::close(in);
  // A delayed write error can surface at close, so its result is checked before the file gets its
  // final name.
  if (::close(out) != 0) {
    int e = errno;
    RemoveQuietly(tmp);
    SysFail("close", tmp, e);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    RemoveQuietly(tmp);
    SysFail("rename", tmp, e);
  }
  FsyncDir(dir);
}

// Returns a new, empty folder that the caller has to remove. It lies inside the versions folder
// and is open to the owner alone.
std::string TempDir(std::string_view prefix) {
  MakeDir(kVersionsDir);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = Path(std::string(prefix) + std::to_string(crypto::RandomBelow(1000000000)));
    // mkdir tests and claims the name in one step, so two processes cannot get the same folder. A
    // name already taken leads to another try, up to 100 in total; any other error ends the search
    // at once.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) SysFail("mkdir", path, errno);
  }
  throw Error("could not create a work folder in " + std::string(kVersionsDir));
}

}  // namespace tamrel::upgrade
