#pragma once
// Tar archives (POSIX ustar) as streams. The writer makes regular files only, mode 0600,
// no owner, with PAX extended records where ustar cannot hold a value (names over 100
// bytes or not ASCII, sizes of 8 GiB and more). The reader takes ustar, PAX and GNU
// archives, verifies every header's checksum and fields, and refuses what it cannot parse.
// Entry names reach the caller as stored: deciding whether a name is safe to use is the
// caller's business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/stream.hpp"

namespace tamrel::tar {

inline constexpr uint32_t kFileMode = 0600;

class Writer : public io::Writer {
 public:
  explicit Writer(io::Writer& out) : out_(out) {}

  // Starts a regular file; exactly `size` bytes of content must follow through Write
  // before the next entry or Finish. `mtime` is in seconds since the epoch.
  void BeginFile(std::string_view name, uint64_t size, int64_t mtime);
  void Write(std::string_view data) override;
  // Ends the archive (two zero blocks). The stream below is not finished here.
  void Finish();

 private:
  void EndEntry();
  io::Writer& out_;
  std::string name_;
  uint64_t remaining_ = 0, size_ = 0;
  bool open_ = false, finished_ = false;
};

enum class EntryType { kRegular, kDirectory, kSymlink, kOther };

struct Entry {
  std::string name;  // full stored name (ustar prefix, PAX or GNU long name applied)
  EntryType type = EntryType::kOther;
  char typeflag = '0';  // the raw type byte
  uint64_t size = 0;    // bytes of content
  int64_t mtime = 0;
  uint32_t mode = 0;
  std::string link_name;  // symbolic and hard links
};

class Reader : public io::Reader {
 public:
  explicit Reader(io::Reader& in) : in_(in) {}

  // The next entry's header, skipping what is left of the current entry; none at the end
  // of the archive, after the input has been read to its end (so that a compressed or
  // encrypted stream below is checked to its last byte). Throws Error "tar: ..." on a
  // damaged or cut archive, and passes on the errors of the stream below.
  std::optional<Entry> Next();
  // The current entry's content; 0 at its end.
  size_t Read(char* buf, size_t n) override;

 private:
  bool ReadBlock(char* block);
  std::string ReadMeta(uint64_t size);
  void Skip();
  io::Reader& in_;
  uint64_t offset_ = 0;     // bytes of archive consumed
  uint64_t remaining_ = 0;  // content of the current entry not yet read
  uint64_t padding_ = 0;    // zero bytes after it up to the block edge
  bool end_ = false;
};

}  // namespace tamrel::tar
