#pragma once
// The backup file: a tar stream in gzip, encrypted as a whole in the age format when a
// passphrase is configured. Its last entry, manifest.json, lists every other entry with
// its size and SHA-256, so a reader proves a backup complete and intact before it trusts
// any byte of it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/stream.hpp"
#include "platform/tar/tar.hpp"

namespace tamrel::config {
struct Config;
}

namespace tamrel::backup {

inline constexpr int kFormatVersion = 1;

inline const ErrorKind kErrBackupEncrypted{
    "backup is encrypted: set TAMREL_BACKUP_PASSPHRASE or backup.passphrase"};

struct TableInfo {
  std::string name;
  int64_t rows = 0;
};

struct ManifestFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct Manifest {
  int64_t format_version = kFormatVersion;
  std::string app_version;
  std::string created_at;  // RFC 3339 in UTC, see FormatCreatedAt
  std::string customer;
  std::string trigger;
  std::string driver;
  std::string dialect;
  int64_t migration_version = 0;
  std::vector<TableInfo> tables;  // dump backups only; left out of the JSON when empty
  std::vector<ManifestFile> files;
};

// The manifest as stored: two-space indentation, keys in a fixed order, no final newline.
std::string EncodeManifest(const Manifest& m);
// Throws tamrel::Error when the text is not a manifest object.
Manifest DecodeManifest(std::string_view text);

// "2024-05-06T07:08:09Z", with fractional seconds (trailing zeros dropped) when not zero.
std::string FormatCreatedAt(std::chrono::system_clock::time_point t);

// One source of the archive: a file stored under `name`, or a folder whose regular files
// are stored under `name` + "/" + their relative path.
struct Entry {
  std::string src;
  std::string name;
};

// Writes a complete backup file at `path` (created or truncated, mode 0600): every entry
// in order, then manifest.json, whose "files" are appended here as entries are written.
// The manifest's created_at is also the manifest entry's time. An empty passphrase means
// no encryption. Throws tamrel::Error; a failure while adding an entry reads
// "add <name>: <cause>". A failed write leaves a partial file for the caller to remove.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries, Manifest& manifest,
                  std::string_view passphrase);

// Called for every regular entry other than manifest.json, in archive order. It may read
// as much of `content` as it likes; what it receives is verified only after the last
// entry, when ReadArchive returns. An exception it throws ends the reading unchanged.
using Visitor = std::function<void(const std::string& name, io::Reader& content)>;

// Reads and verifies a backup; returns its manifest only when every check passes.
Manifest ReadArchive(const std::string& path, std::string_view passphrase,
                     const Visitor& visitor = {});

// Reads a backup that ReadArchive has verified once more, now trusting its entries only as
// far as `verified` lists them: an entry it does not list is refused before the visitor
// sees it ("file <name> is not listed in manifest"), the visitor never receives more bytes
// than the listed size, and an entry whose bytes differ from the listing is refused as it
// ends ("file <name> is corrupted: checksum mismatch"). So a file swapped between the two
// readings cannot make the visitor write more than the listing promised. The checks of
// ReadArchive run again at the end, and the manifest found must be the verified one.
Manifest ReadVerifiedArchive(const std::string& path, std::string_view passphrase,
                             const Manifest& verified, const Visitor& visitor);

// A backup file opened for reading: its tar stream with the layers below peeled off.
class OpenedArchive {
 public:
  virtual ~OpenedArchive() = default;
  virtual tar::Reader& Tar() = 0;
};
// Throws kErrBackupEncrypted for an encrypted file without a passphrase (before anything
// is decompressed), "decrypt backup (wrong passphrase?): …" and "open gzip: …".
std::unique_ptr<OpenedArchive> OpenArchive(const std::string& path, std::string_view passphrase);

// Throws "archive entry \"<name>\" has an unsafe path" for a name that could leave or
// replace the folder it is extracted into; returns the cleaned name to join under it.
std::string CheckEntryName(std::string_view name);

// "tamrel-" plus the sanitised customer id and "-" when one is set.
std::string NamePrefix(std::string_view customer_id);
// NamePrefix + the local start time (YYYYMMDD-HHMMSS) + "-" + the sanitised version +
// ".tar.gz", and ".age" when encrypted.
std::string FileName(std::string_view customer_id, std::chrono::system_clock::time_point start,
                     std::string_view version, bool encrypted);
// Every run of characters outside [A-Za-z0-9_.-] becomes one "_".
std::string SanitizeNamePart(std::string_view s);
// A name this installation wrote (prefix, date, time, version, extension): the only
// names a target prunes.
bool IsOwnBackupName(std::string_view prefix, std::string_view name);
// Any name readers accept: "tamrel-" … ".tar.gz" or ".tar.gz.age".
bool IsBackupName(std::string_view name);

// The stored files of the backup set, in archive order: uploads, local online documents,
// review results, and the configuration file when `backup.include_config` is set. The
// database part goes in front of them.
std::vector<Entry> DataFiles(const config::Config& cfg);

}  // namespace tamrel::backup
