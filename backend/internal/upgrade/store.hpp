#pragma once
// The installed-versions store in ./data/versions (relative to the working directory):
// "current", "pending.json", "blocked.json", "hold", "history/" and one folder per
// installed version holding its program. State files are replaced atomically and
// flushed to disk first, so a reader or a power loss never leaves a half-written file.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::upgrade {

inline constexpr const char* kVersionsDir = "data/versions";
// The program file inside each version folder and in release packages.
inline constexpr const char* kProgramName = "tamrel";
// The platform key of this build in release manifests.
inline constexpr const char* kPlatformKey = "linux-amd64";

using Time = std::chrono::system_clock::time_point;

// The staged upgrade the launcher carries out at its next start.
struct Pending {
  std::string version;
  std::string from;
  std::string source;        // "online", "upload", "cli", "manual"
  std::string requested_by{};  // left out of the file when empty
  Time requested_at{};
  std::string backup_file{};  // set by the launcher just before it switches
};

// Present while the installation is blocked after a failed rollback.
struct Blocked {
  std::string from, to, backup_file, reason;
  Time at{};
};

// One switch (or take-over, or manual rollback) in the history.
struct Record {
  std::string from;
  std::string to;
  std::string source;
  std::string by;
  std::string result;  // "success", "failed", "rolled_back", "installed"
  std::string error;
  std::string backup_file;
  Time started_at{};
  Time finished_at{};
};

// Paths inside the store.
std::string VersionDir(std::string_view version);   // data/versions/<v>
std::string ProgramPath(std::string_view version);  // data/versions/<v>/tamrel

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the local offset
// ("Z" in UTC); ParseTime reads any RFC 3339 text and throws Error otherwise.
std::string FormatTime(Time t);
Time ParseTime(std::string_view text);

// Missing file: empty; other read errors throw; else the trimmed content.
std::string ReadCurrent();
void WriteCurrent(std::string_view version);

// Missing file: none. Invalid JSON throws "parse <path>: <cause>".
std::optional<Pending> ReadPending();
void WritePending(const Pending& p);
void ClearPending();  // a missing file is no error

// Missing file: none. Unreadable JSON reads as a Blocked whose reason is
// "blocked.json is unreadable: <cause>": a damaged marker still blocks.
std::optional<Blocked> ReadBlocked();
void WriteBlocked(const Blocked& b);

// Any read error (a missing file too): empty. Write and clear ignore their errors.
std::string ReadHold();
void WriteHold(std::string_view version);
void ClearHold();

// Writes one history file (named by started_at in UTC, YYYYMMDD-HHMMSS.mmm.json) and
// keeps the 50 newest.
void SaveRecord(const Record& r);
// Every readable record, newest first by started_at.
std::vector<Record> History();

// Folders named by a valid version that hold the program, newest first.
std::vector<std::string> InstalledVersions();
// Keeps the three newest and those in `keep`; removes the rest. Errors are ignored.
void PruneVersions(const std::vector<std::string>& keep);
// Copies `source` to the version's program (via "<dest>.tmp", flushed, renamed; 0755).
void InstallBinary(const std::string& source, std::string_view version);

// Writes "." + base name + ".tmp" beside `path` (0640), flushes it and its folder, then
// renames it over `path`. Creates the folder (0750) when missing.
void WriteFileAtomic(const std::string& path, std::string_view bytes);

// Creates data/versions (0750) and a new folder in it named prefix + random suffix
// (prefixes ".download-", ".bundle-", ".upload-"); returns its path.
std::string TempDir(std::string_view prefix);

}  // namespace tamrel::upgrade
