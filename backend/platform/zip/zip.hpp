#pragma once
// Zip archives: read through libzip from memory or from a file, written directly in
// memory or to a stream (libdeflate for whole entries, zlib for entries written in
// pieces).
//
// Reading is bounded: an archive from outside may claim any sizes or unpack a few
// kilobytes into gigabytes, so every read counts the bytes it really produces and stops
// at the caller's limit instead of trusting the sizes the archive declares.
//
// Writing puts entries in the order they are added, with the method and time given, into
// memory or, as they are made, to a stream.
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/stream.hpp"

namespace tamrel::zip {

// An entry unpacks to more than the per-entry limit.
inline const ErrorKind kErrEntryTooLarge{"zip entry too large"};
// All entries together unpack to more than the total limit.
inline const ErrorKind kErrArchiveTooLarge{"zip archive too large"};
// The archive lists more entries than allowed.
inline const ErrorKind kErrTooManyEntries{"zip archive has too many entries"};

// An entry is encrypted with zip's own encryption: it cannot be read without a password.
inline const ErrorKind kErrEncrypted{"zip entry encrypted"};

// Whether the bytes are an office document saved with a password to open it. Office
// programs then write no zip archive but an OLE compound file (signature D0 CF 11 E0 A1
// B1 1A E1) holding the streams "EncryptionInfo" and "EncryptedPackage"; an unencrypted
// compound file (an old .xls or .doc) is not one.
bool IsEncryptedOfficeFile(std::string_view bytes);
// What the office-file readers tell a user of such a file, or of one whose zip entries
// are encrypted.
inline constexpr std::string_view kEncryptedOfficeFileText =
    "文件已加密（设有打开密码），请取消密码后重新保存";

// An entry name as a message repeats it: entry names may be 64 KiB long, so at most 200
// characters (UTF-8 sequences counted as one) and "..." after a longer one.
std::string ShownName(std::string_view name);

struct ReadLimits {
  uint64_t max_entry_size = uint64_t{128} << 20;
  uint64_t max_total_size = uint64_t{256} << 20;
  uint64_t max_entries = 10000;
};

// An archive opened over bytes that the caller keeps alive while it is in use.
class Archive {
 public:
  // Throws Error with libzip's text (for example "Not a zip archive").
  static Archive Open(std::string_view bytes);
  // The archive reads the bytes as its entries are read, long after the call: a
  // temporary string would be gone by then.
  static Archive Open(std::string&&) = delete;
  // The same over a file, read as entries are read rather than loaded whole.
  static Archive OpenFile(const std::string& path);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  uint64_t EntryCount() const;
  // The entry's name as UTF-8 (names without the UTF-8 flag are converted from CP437
  // unless they already are valid UTF-8).
  std::string EntryName(uint64_t index) const;
  // The first entry of exactly that name.
  std::optional<uint64_t> Find(std::string_view name) const;
  // The whole unpacked content, checked against its CRC. Throws Error with kind
  // kErrEntryTooLarge as soon as it passes `limit` bytes, Error with kind kErrEncrypted
  // (and libzip's text) for an encrypted entry, and Error with libzip's text when the
  // entry cannot be opened or read otherwise.
  std::string Read(uint64_t index, uint64_t limit) const;
  // Read, but handing the content to `out` in pieces, so that an entry of any size passes
  // through a small buffer. What was written before an error stays written: the caller
  // discards it.
  void Copy(uint64_t index, uint64_t limit, io::Writer& out) const;

  // What a rewrite must carry over from an entry besides its content.
  struct EntryInfo {
    std::string name;
    uint16_t method = 0;  // as stored: 0 stored, 8 deflated, others possible
    std::time_t modified = 0;
    uint8_t opsys = 0;  // the system that made the entry (3 Unix keeps a file mode)
    uint32_t external_attributes = 0;
  };
  // Throws Error with libzip's text.
  EntryInfo Stat(uint64_t index) const;

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Unpacks every entry, keyed by name (a later entry of the same name replaces an earlier
// one). Errors: those of Archive::Open and Archive::Read, kErrTooManyEntries,
// kErrEntryTooLarge, kErrArchiveTooLarge. The messages name the entry and the limit.
std::map<std::string, std::string, std::less<>> ReadAll(std::string_view bytes,
                                                        const ReadLimits& limits = {});

enum class Method { kStore, kDeflate };

struct WriteEntry {
  std::string name;
  std::string data;
  Method method = Method::kDeflate;
  // The modification time; none leaves the entry's date and time fields zero.
  std::optional<std::time_t> modified{};
  // The "made by" system and external attributes of the central directory (for Unix
  // the file mode in the upper 16 bits); the defaults write MS-DOS with none.
  uint8_t opsys = 0;
  uint32_t external_attributes = 0;
};

// Writes an archive to `out` while it is made, so that an entry of any size passes
// through small buffers and the archive is never held whole: the records of Writer, but an
// entry written piece by piece (Begin, writes, End) carries its CRC and sizes in a data
// descriptor after its data (flag bit 3), since they are known only at its end. No ZIP64
// either: past 4 GiB the writes throw, and what went out before is no archive.
class StreamWriter {
 public:
  explicit StreamWriter(io::Writer& out);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter();

  // A whole entry, written at once; the errors of Writer::Add.
  void Add(WriteEntry entry);
  // Starts an entry without time, written through the returned writer until End.
  io::Writer& Begin(std::string name, Method method = Method::kDeflate);
  void End();
  // Writes the central directory; the writer is spent.
  void Finish();
  // The archive's bytes handed to `out` so far.
  uint64_t written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds an archive in memory: no extra fields, no data descriptors, no ZIP64 (so at
// most 65535 entries and 4 GiB).
class Writer {
 public:
  Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Appends an entry after those added before: compressed now, so the data is not kept.
  // Throws Error for an empty name, a name that is already present ("File already
  // exists") and an archive that would pass the format's limits.
  void Add(WriteEntry entry);
  // Writes the central directory and returns the archive; the writer is spent.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel::zip
