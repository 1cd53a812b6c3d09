/*
 * Writes and reads backup archives: a tar stream inside gzip, optionally inside age encryption,
 * with a manifest.json that lists the size and SHA-256 of the stored files. WriteArchive walks the
 * entries, fills the manifest's file list on the way and stores the manifest last, once the hashes
 * are known. Reading stacks the same layers in reverse; ReadChecked streams the entries past an
 * optional visitor while hashing them, then compares the result with the manifest. The remaining
 * functions build and recognise backup file names and choose which paths to back up.
 */
#include "internal/backup/archive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/config/config.hpp"
#include "platform/age/age.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/gzip/gzip.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "platform/tar/entry_name.hpp"

namespace tamrel::backup {
namespace fs = std::filesystem;

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;
constexpr size_t kCopyChunk = 256 * 1024;
// A manifest lists one line per stored file; far beyond any real installation's count.
constexpr size_t kMaxManifestBytes = size_t{256} << 20;

// Tests single bytes against fixed ASCII ranges, so the locale has no influence and the bytes of a
// non-ASCII character are refused. SanitizeNamePart and IsOwnBackupName share it, which keeps the
// names that are written and the names that are recognised in step.
bool NameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Encodes the manifest's scalar members and arrays in the layout of a two-space indented
// JSON document; keys are written in the fixed order readers of older tools expect.
class Indented {
 public:
  void Open(char c) {
    out_ += c;
    ++depth_;
    first_ = true;
  }
  // A container without items closes on the same line, as "[]". Setting first_ to false afterwards
  // makes the next item of the enclosing container start with a comma.
  void Close(char c) {
    --depth_;
    if (!first_) Newline();
    out_ += c;
    first_ = false;
  }
  void Key(std::string_view k) {
    Item();
    json::AppendString(out_, k);
    out_ += ": ";
  }
  // Array elements call this directly before their value, object members through Key. It must come
  // before the value, since it writes the comma and the indentation: at depth 2 that is a line
  // feed and four spaces.
  void Item() {
    if (!first_) out_ += ',';
    Newline();
    first_ = false;
  }
  void Str(std::string_view v) { json::AppendString(out_, v); }
  void Int(int64_t v) { out_ += std::to_string(v); }
  std::string Take() { return std::move(out_); }

 private:
  void Newline() {
    out_ += '\n';
    out_.append(size_t(depth_) * 2, ' ');
  }
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

// Gives the manifest's time as Unix seconds for the tar header, without the fraction. Text that
// does not parse gives 0 rather than an error, so a bad time does not stop a backup.
int64_t ParseCreatedAt(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z as FormatCreatedAt writes it.
  std::tm tm{};
  if (s.size() < 20 ||
      std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so year 2000 becomes 100 and month 3
  // becomes 2. timegm reads the fields as UTC, whatever the local time zone is.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Stores one file of `size` bytes (as its metadata said when it was looked up) and
// records it in the manifest. Bytes appended since are left out; a file that shrank fails.
void AddFile(tar::Writer& tw, const std::string& src, const std::string& name, uint64_t size,
             int64_t mtime, Manifest& m) {
  io::FileReader in(src, kCopyChunk);
  tw.BeginFile(name, size, mtime);
  crypto::Sha256Hasher h;
  std::string buf(kCopyChunk, '\0');
  uint64_t left = size;
  while (left > 0) {
    // The tar header already states the size, so exactly that many bytes must follow. A file of
    // 600 KiB is read in pieces of at most 256, 256 and 88 KiB, and a file that has grown is cut
    // off at its old end.
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    size_t k = in.Read(buf.data(), want);
    if (k == 0)
      throw Error(fmt::format("{}: unexpected EOF: the file shrank while it was read", src));
    std::string_view piece(buf.data(), k);
    h.Update(piece);
    tw.Write(piece);
    left -= k;
  }
  m.files.push_back({name, static_cast<int64_t>(size), crypto::HexEncode(h.Finish())});
}

// Stores the regular files below dir under name, going down into subfolders. Folders get no entry
// of their own, so an empty one leaves no trace in the archive.
void AddTree(tar::Writer& tw, const fs::path& dir, const std::string& name, Manifest& m) {
  std::vector<std::string> children;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path().filename().string());
  }
  // A failed step makes the loop end just like the last child does, so ec has to be checked here;
  // without it a half-read folder would pass as complete.
  if (ec) throw Error(fmt::format("read folder {}: {}", dir.string(), ec.message()));
  // The file system lists children in no fixed order. Sorting makes the order of entries and of
  // manifest lines depend on the names alone.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    fs::path p = dir / child;
    struct stat st {};
    // lstat looks at a link itself, so links inside a tree match neither branch below and are left
    // out. That also keeps the walk from running in circles.
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed while walking
      ThrowErrno(p.string());
    }
    std::string child_name = name + "/" + child;
    std::replace(child_name.begin(), child_name.end(), '\\', '/');
    if (S_ISDIR(st.st_mode)) {
      AddTree(tw, p, child_name, m);
    } else if (S_ISREG(st.st_mode)) {
      AddFile(tw, p.string(), child_name, static_cast<uint64_t>(st.st_size), st.st_mtime, m);
    }
    // Links, devices, pipes and sockets are not part of a backup.
  }
}

// Adds one configured path, a file or a whole folder. Unlike AddTree it uses stat, so a top-level
// path that is a link is followed to its target.
void AddEntry(tar::Writer& tw, const Entry& e, Manifest& m) {
  struct stat st {};
  if (::stat(e.src.c_str(), &st) != 0) {
    // A path that does not exist is skipped without an error, so callers may list folders that
    // have not been created yet.
    if (errno == ENOENT || errno == ENOTDIR) return;
    ThrowErrno(e.src);
  }
  if (S_ISDIR(st.st_mode)) {
    AddTree(tw, e.src, e.name, m);
  } else if (S_ISREG(st.st_mode)) {
    AddFile(tw, e.src, e.name, static_cast<uint64_t>(st.st_size), st.st_mtime, m);
  }
}

// Passes the first bytes of a stream through after checking that they start a gzip
// member, so that a file that is not a backup at all fails as such rather than deep
// inside the tar reader.
class GzipMagicReader : public io::Reader {
 public:
  explicit GzipMagicReader(io::Reader& in) : in_(in) {
    head_.resize(2);
    // The second resize cuts head_ to the bytes that arrived, so an empty or one-byte stream fails
    // the length test before head_[1] is looked at.
    head_.resize(io::ReadFull(in_, head_.data(), 2));
    if (head_.size() < 2 || static_cast<unsigned char>(head_[0]) != 0x1f ||
        static_cast<unsigned char>(head_[1]) != 0x8b) {
      throw Error("gzip: invalid header");
    }
  }
  size_t Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      // Replays the checked bytes first. A large first request therefore gets just two bytes back,
      // so the caller has to accept short reads and ask again.
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return in_.Read(buf, n);
  }

 private:
  io::Reader& in_;
  std::string head_;
  size_t pos_ = 0;
};

class Opened : public OpenedArchive {
 public:
  Opened(const std::string& path, std::string_view passphrase) : file_(path, kBufferSize) {
    io::Reader* below = &file_;
    // Encryption is recognised from the content, not from the file name. Peek leaves the bytes in
    // place for the decrypter, and a passphrase given for a plain archive goes unused.
    if (file_.Peek(age::kMagic.size()) == age::kMagic) {
      if (passphrase.empty()) throw Error(kErrBackupEncrypted);
      try {
        age_ = std::make_unique<age::Decrypter>(file_, passphrase, age::kMaxWorkFactor);
      } catch (const std::exception& e) {
        throw Error::Wrap("decrypt backup (wrong passphrase?)", e);
      }
      below = age_.get();
    }
    try {
      magic_ = std::make_unique<GzipMagicReader>(*below);
      gzip_ = std::make_unique<gzip::Reader>(*magic_);
    } catch (const std::exception& e) {
      throw Error::Wrap("open gzip", e);
    }
    tar_ = std::make_unique<tar::Reader>(*gzip_);
  }
  tar::Reader& Tar() override { return *tar_; }

 private:
  // The order of these members matters: each layer reads from one declared before it. They are
  // destroyed in reverse, so no layer outlives the one it reads from.
  io::FileReader file_;
  std::unique_ptr<age::Decrypter> age_;
  std::unique_ptr<GzipMagicReader> magic_;
  std::unique_ptr<gzip::Reader> gzip_;
  std::unique_ptr<tar::Reader> tar_;
};

[[noreturn]] void ThrowCorrupted(std::string_view name) {
  throw Error(fmt::format("file {} is corrupted: checksum mismatch", name));
}

// Hands the visitor an entry's bytes while hashing them and counting line feeds. With a
// listed entry it passes no byte beyond the listed size.
class CountingReader : public io::Reader {
 public:
  explicit CountingReader(io::Reader& in, const ManifestFile* listed = nullptr)
      : in_(in), listed_(listed) {}
  size_t Read(char* buf, size_t n) override {
    // One byte past the listed size is enough to know that the entry is longer.
    if (listed_ != nullptr) {
      // With a listed size of 10 and 4 bytes passed so far, at most 7 are requested. If all 7
      // arrive, the total of 11 exceeds 10 and the read throws. At the full 10, one more byte is
      // still requested, so that a longer entry is noticed.
      n = static_cast<size_t>(std::min<int64_t>(int64_t(n), listed_->size - size + 1));
    }
    size_t k;
    try {
      k = in_.Read(buf, n);
    } catch (const std::exception& e) {
      throw Error::Wrap("read archive", e);
    }
    // This comes before the counters are updated and before the return, so the visitor gets an
    // exception and not a length that includes the surplus byte.
    if (listed_ != nullptr && size + int64_t(k) > listed_->size) ThrowCorrupted(listed_->path);
    if (k > 0) {
      std::string_view piece(buf, k);
      hash.Update(piece);
      size += k;
      lines += static_cast<int64_t>(std::count(piece.begin(), piece.end(), '\n'));
    }
    return k;
  }
  crypto::Sha256Hasher hash;
  int64_t size = 0;
  int64_t lines = 0;

 private:
  io::Reader& in_;
  const ManifestFile* listed_;
};

// Treats a JSON null like a missing member. The typed helpers below build on this: nothing there
// gives an empty string, 0 or a null pointer, while a value of the wrong type throws.
const boost::json::value* Field(const boost::json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

std::string StrField(const boost::json::object& o, std::string_view k) {
  const auto* v = Field(o, k);
  if (v == nullptr) return {};
  if (!v->is_string()) throw Error(fmt::format("field \"{}\" is not a string", k));
  return std::string(v->get_string());
}

int64_t IntField(const boost::json::object& o, std::string_view k) {
  const auto* v = Field(o, k);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value is accepted up to INT64_MAX; one more would turn negative in the cast, so it
  // throws instead. A number held as a double is refused too, even without a fractional part.
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX))
    return static_cast<int64_t>(v->get_uint64());
  throw Error(fmt::format("field \"{}\" is not an integer", k));
}

const boost::json::array* ArrayField(const boost::json::object& o, std::string_view k) {
  const auto* v = Field(o, k);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) throw Error(fmt::format("field \"{}\" is not an array", k));
  return &v->get_array();
}

const boost::json::object& ObjectItem(const boost::json::value& v, std::string_view k) {
  if (!v.is_object()) throw Error(fmt::format("an element of \"{}\" is not an object", k));
  return v.get_object();
}

}  // namespace

// Besides producing the stored text, this is how ReadChecked compares two manifests. A new field
// has to be added here and in DecodeManifest, or a difference in it goes unnoticed.
std::string EncodeManifest(const Manifest& m) {
  Indented w;
  w.Open('{');
  w.Key("format_version");
  w.Int(m.format_version);
  w.Key("app_version");
  w.Str(m.app_version);
  w.Key("created_at");
  w.Str(m.created_at);
  w.Key("customer");
  w.Str(m.customer);
  w.Key("trigger");
  w.Str(m.trigger);
  w.Key("driver");
  w.Str(m.driver);
  w.Key("dialect");
  w.Str(m.dialect);
  w.Key("migration_version");
  w.Int(m.migration_version);
  // An empty table list is left out completely, while "files" is written even when empty.
  // DecodeManifest reads a missing list as an empty one, so both forms survive a round trip.
  if (!m.tables.empty()) {
    w.Key("tables");
    w.Open('[');
    for (const auto& t : m.tables) {
      w.Item();
      w.Open('{');
      w.Key("name");
      w.Str(t.name);
      w.Key("rows");
      w.Int(t.rows);
      w.Close('}');
    }
    w.Close(']');
  }
  w.Key("files");
  w.Open('[');
  for (const auto& f : m.files) {
    w.Item();
    w.Open('{');
    w.Key("path");
    w.Str(f.path);
    w.Key("size");
    w.Int(f.size);
    w.Key("sha256");
    w.Str(f.sha256);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  return w.Take();
}

// Checks the JSON types but not the meaning: missing members get their empty value and unknown
// ones are ignored. The version, sizes and hashes are judged later by ReadChecked.
Manifest DecodeManifest(std::string_view text) {
  boost::json::value v = json::Parse(text);
  if (!v.is_object()) throw Error("the manifest is not a JSON object");
  const auto& o = v.get_object();
  Manifest m;
  m.format_version = IntField(o, "format_version");
  m.app_version = StrField(o, "app_version");
  m.created_at = StrField(o, "created_at");
  m.customer = StrField(o, "customer");
  m.trigger = StrField(o, "trigger");
  m.driver = StrField(o, "driver");
  m.dialect = StrField(o, "dialect");
  m.migration_version = IntField(o, "migration_version");
  if (const auto* a = ArrayField(o, "tables")) {
    for (const auto& e : *a) {
      const auto& t = ObjectItem(e, "tables");
      m.tables.push_back({StrField(t, "name"), IntField(t, "rows")});
    }
  }
  if (const auto* a = ArrayField(o, "files")) {
    for (const auto& e : *a) {
      const auto& f = ObjectItem(e, "files");
      m.files.push_back({StrField(f, "path"), IntField(f, "size"), StrField(f, "sha256")});
    }
  }
  return m;
}

std::string FormatCreatedAt(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative rest. For -500000000 ns,
  // secs is 0 and frac -500000000; the correction gives -1 and 500000000, which prints as
  // 23:59:59.5 of the day before.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The padding keeps leading zeros that carry value: 5000000 ns becomes "005000000" and,
    // without the trailing zeros, ".005". As frac is not 0, at least one digit remains.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// Appends a record to manifest.files for every file it stores, so the caller gets the completed
// manifest back and should pass one whose file list is still empty. An empty passphrase means no
// encryption. On an error the exception leaves here before file.Close() is reached.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries, Manifest& manifest,
                  std::string_view passphrase) {
  io::FileWriter file(path, kBufferSize, 0600);
  std::unique_ptr<age::Encrypter> enc;
  io::Writer* below = &file;
  if (!passphrase.empty()) {
    enc = std::make_unique<age::Encrypter>(file, passphrase, age::kDefaultWorkFactor);
    below = enc.get();
  }
  gzip::Writer gz(*below);
  tar::Writer tw(gz);
  for (const auto& e : entries) {
    try {
      AddEntry(tw, e, manifest);
    } catch (const std::exception& ex) {
      throw Error::Wrap("add " + e.name, ex);
    }
  }
  // The text can be encoded only now, after the entries have added their sizes and hashes. The
  // manifest does not list itself, and ReadChecked accordingly keeps it out of its file count.
  std::string body = EncodeManifest(manifest);
  tw.BeginFile("manifest.json", body.size(), ParseCreatedAt(manifest.created_at));
  tw.Write(body);
  // The layers are finished from the inside out, because finishing one can still write its closing
  // bytes into the layer below. Closing the file earlier would cut those off.
  tw.Finish();
  gz.Finish();
  if (enc) enc->Finish();
  file.Close();
}

std::unique_ptr<OpenedArchive> OpenArchive(const std::string& path, std::string_view passphrase) {
  return std::make_unique<Opened>(path, passphrase);
}

namespace {

// Does the work for both public readers. Without `verified`, contents are compared with the
// archive's own manifest after the last entry. With it, each file is also checked on the spot
// against the earlier manifest. Either way the visitor sees an entry's bytes before its hash is
// known, so its results count only once this function has returned.
Manifest ReadChecked(const std::string& path, std::string_view passphrase, const Visitor& visitor,
                     const Manifest* verified) {
  // The keys are views into verified->files, so that manifest must stay unchanged while this
  // function runs.
  std::map<std::string_view, const ManifestFile*> listed;
  if (verified != nullptr) {
    for (const auto& f : verified->files) listed.emplace(f.path, &f);
  }
  auto archive = OpenArchive(path, passphrase);
  tar::Reader& tr = archive->Tar();
  struct Seen {
    int64_t size = 0;
    std::string sha256;
    int64_t lines = 0;
  };
  std::map<std::string, Seen> seen;
  std::optional<Manifest> manifest;
  std::string drain(kCopyChunk, '\0');
  for (;;) {
    std::optional<tar::Entry> entry;
    try {
      entry = tr.Next();
    } catch (const std::exception& e) {
      throw Error::Wrap("read archive", e);
    }
    if (!entry) break;
    if (entry->type != tar::EntryType::kRegular) continue;
    CheckEntryName(entry->name);
    if (entry->name == "manifest.json") {
      std::string text;
      try {
        size_t k;
        while ((k = tr.Read(drain.data(), drain.size())) > 0) {
          text.append(drain.data(), k);
          // The limit is tested after every piece, so the text exceeds it by at most one 256 KiB
          // chunk before the reading stops.
          if (text.size() > kMaxManifestBytes) throw Error("manifest.json is too large");
        }
        manifest = DecodeManifest(text);
      } catch (const std::exception& e) {
        throw Error::Wrap("read manifest", e);
      }
      continue;
    }
    const ManifestFile* want = nullptr;
    if (verified != nullptr) {
      auto it = listed.find(entry->name);
      // In a verified pass an unlisted name is refused before the visitor is called for it.
      if (it == listed.end()) {
        throw Error(fmt::format("file {} is not listed in manifest", entry->name));
      }
      want = it->second;
    }
    // The visitor's own errors end the reading as they are; the archive's are wrapped by
    // the counting reader.
    CountingReader counting(tr, want);
    if (visitor) visitor(entry->name, counting);
    // The visitor may stop early, or there may be none. Reading the rest here lets the size, hash
    // and line count cover the whole entry.
    while (counting.Read(drain.data(), drain.size()) > 0) {
    }
    Seen got{counting.size, crypto::HexEncode(counting.hash.Finish()), counting.lines};
    // Checking right after the entry ends the pass before the visitor is handed the next one.
    if (want != nullptr && (got.size != want->size || got.sha256 != want->sha256)) {
      ThrowCorrupted(want->path);
    }
    seen[entry->name] = std::move(got);
  }
  // WriteArchive stores the manifest last, so an archive that lost its end usually lacks it. The
  // checks below need the whole archive read, as they compare totals and look up files by name.
  if (!manifest) throw Error("archive has no manifest.json: not an tamrel backup or truncated");
  if (manifest->format_version != kFormatVersion) {
    throw Error(fmt::format("unsupported backup format version {} (this binary reads {})",
                            manifest->format_version, kFormatVersion));
  }
  if (seen.size() != manifest->files.size()) {
    throw Error(fmt::format("archive has {} files, manifest lists {}", seen.size(),
                            manifest->files.size()));
  }
  for (const auto& f : manifest->files) {
    auto it = seen.find(f.path);
    if (it == seen.end()) throw Error(fmt::format("file {} listed in manifest is missing", f.path));
    if (it->second.size != f.size || it->second.sha256 != f.sha256) ThrowCorrupted(f.path);
  }
  for (const auto& t : manifest->tables) {
    auto it = seen.find("db/" + t.name + ".jsonl");
    // One line of a table file is not a row: 4 line feeds mean 3 rows. A missing file gives -1, so
    // a table listed with 0 rows still needs its file.
    int64_t rows = (it == seen.end() ? 0 : it->second.lines) - 1;
    if (rows != t.rows) {
      throw Error(
          fmt::format("table {} has {} rows in archive, manifest says {}", t.name, rows, t.rows));
    }
  }
  // Comparing the encoded forms covers every field that EncodeManifest writes, including the order
  // of the lists, but not the spacing of the stored JSON.
  if (verified != nullptr && EncodeManifest(*manifest) != EncodeManifest(*verified)) {
    throw Error("manifest.json differs from the one verified before: the backup file changed");
  }
  return *manifest;
}

}  // namespace

Manifest ReadArchive(const std::string& path, std::string_view passphrase, const Visitor& visitor) {
  return ReadChecked(path, passphrase, visitor, nullptr);
}

// Meant for a second reading of a file whose manifest came from an earlier ReadArchive. It notices
// when the file has been changed or exchanged between the two passes.
Manifest ReadVerifiedArchive(const std::string& path, std::string_view passphrase,
                             const Manifest& verified, const Visitor& visitor) {
  return ReadChecked(path, passphrase, visitor, &verified);
}

std::string CheckEntryName(std::string_view name) { return tar::CheckEntryName(name); }

// Replaces each run of other bytes by one underscore: "a / b" becomes "a_b". A character of
// several bytes also gives a single one, because its bytes form one run.
std::string SanitizeNamePart(std::string_view s) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : s) {
    if (NameChar(c)) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

// FileName puts this at the start, and IsOwnBackupName expects the same text as its prefix. The
// customer part is sanitized here, so callers pass the raw id.
std::string NamePrefix(std::string_view customer_id) {
  if (customer_id.empty()) return "tamrel-";
  return "tamrel-" + SanitizeNamePart(customer_id) + "-";
}

// The time is local, unlike the UTC time in the manifest. Its fixed width with leading zeros makes
// names with the same prefix sort by that local time.
std::string FileName(std::string_view customer_id, std::chrono::system_clock::time_point start,
                     std::string_view version, bool encrypted) {
  std::time_t tt = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}-{}.tar.gz{}", NamePrefix(customer_id),
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     SanitizeNamePart(version), encrypted ? ".age" : "");
}

// Accepts the pattern FileName produces after the given prefix. With the bare prefix "tamrel-", a
// name such as "tamrel-acme-..." fails, because eight digits must follow at once, so backups with
// such a customer part are not mistaken for one's own.
bool IsOwnBackupName(std::string_view prefix, std::string_view name) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  auto digits = [&](size_t from, size_t n) {
    if (rest.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
    }
    return true;
  };
  // YYYYMMDD-HHMMSS-
  if (!digits(0, 8) || rest.size() < 16 || rest[8] != '-' || !digits(9, 6) || rest[15] != '-')
    return false;
  // The 16 skipped characters are 8 digits, a hyphen, 6 digits and a hyphen. What remains is the
  // version plus a suffix of 11 characters for ".tar.gz.age" or 7 for ".tar.gz"; the strict size
  // tests leave at least one character for the version.
  std::string_view tail = rest.substr(16);
  std::string_view version;
  if (tail.size() > 11 && tail.substr(tail.size() - 11) == ".tar.gz.age") {
    version = tail.substr(0, tail.size() - 11);
  } else if (tail.size() > 7 && tail.substr(tail.size() - 7) == ".tar.gz") {
    version = tail.substr(0, tail.size() - 7);
  } else {
    return false;
  }
  if (version.empty()) return false;
  return std::all_of(version.begin(), version.end(),
                     [](char c) { return NameChar(static_cast<unsigned char>(c)); });
}

// A looser test than IsOwnBackupName: it looks at the start and the end and ignores the customer,
// time and version between them. Even "tamrel-.tar.gz" passes.
bool IsBackupName(std::string_view name) {
  if (name.substr(0, 7) != "tamrel-") return false;
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  return ends(".tar.gz") || ends(".tar.gz.age");
}

// Pairs each source path with its name inside the archive. Paths that do not exist may be listed,
// since AddEntry skips them. The uploads path is relative, so it depends on the working directory
// of the process.
std::vector<Entry> DataFiles(const config::Config& cfg) {
  std::vector<Entry> out;
  out.push_back({"./data/uploads", "data/uploads"});
  if (!cfg.onlyoffice.local.dir.empty())
    out.push_back({cfg.onlyoffice.local.dir, "data/documents"});
  out.push_back({cfg.review.ResultDirPath(), "data/reviews"});
  // The configuration file goes in only when the setting asks for it and a file path is known.
  if (cfg.backup.include_config && !cfg.config_file.empty())
    out.push_back({cfg.config_file, "config.yaml"});
  return out;
}

}  // namespace tamrel::backup
