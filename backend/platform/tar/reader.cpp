/*
 * Reads a tar archive as a forward-only stream of 512-byte blocks. Next first skips what is left
 * of the current entry, then reads headers until one describes a real entry, collecting the values
 * of extended headers on the way. It leaves the content and padding sizes in remaining_ and
 * padding_, which Read and Skip count down, so the following header is found only if both are
 * right. ReadMeta borrows the same two counters for extended headers. Numbers are checked for
 * overflow, and errors give the archive offset where one is known.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/base/error.hpp"
#include "platform/tar/block.hpp"
#include "platform/tar/tar.hpp"

namespace tamrel::tar {
namespace {

// Extended headers and GNU long names are held in memory; real ones are a few hundred bytes.
constexpr uint64_t kMaxMetaSize = 1 << 20;

using Block = unsigned char[block::kSize];

// The text ends at the first NUL or at the field's end, as a name may fill all 100 bytes with no
// terminator.
std::string_view FieldText(const Block& b, block::Field f) {
  const char* p = reinterpret_cast<const char*>(b) + f.offset;
  return std::string_view(p, strnlen(p, f.length));
}

// Octal digits with optional leading spaces and a NUL or space after them, or the GNU
// base-256 form (first byte 0x80) for values that octal cannot hold.
uint64_t ParseNumber(const Block& b, block::Field f, const char* what, uint64_t offset) {
  const unsigned char* p = b + f.offset;
  if (p[0] == 0x80) {
    uint64_t v = 0;
    for (size_t i = 1; i < f.length; ++i) {
      // The next shift by 8 would push out the top byte, so it must still be zero. A 12-byte field
      // has 11 value bytes, more than 64 bits can hold.
      if (v >> 56 != 0)
        throw Error(fmt::format("tar: {} out of range in the header at offset {}", what, offset));
      v = v << 8 | p[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < f.length && p[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < f.length && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) {
    // An octal digit needs three free bits at the top.
    if (v >> 61 != 0)
      throw Error(fmt::format("tar: {} out of range in the header at offset {}", what, offset));
    v = v << 3 | (p[i] - '0');
  }
  for (; i < f.length; ++i) {
    if (p[i] != ' ' && p[i] != '\0') {
      throw Error(fmt::format("tar: invalid {} field in the header at offset {}", what, offset));
    }
  }
  // A field of blanks or NULs alone has no digits and reads as 0.
  return v;
}

uint64_t ParseDecimal(std::string_view s, const char* what) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so the loop
  // below needs no overflow check.
  if (s.empty() || s.size() > 19) throw Error(fmt::format("tar: invalid PAX {} value", what));
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw Error(fmt::format("tar: invalid PAX {} value", what));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Values from extended headers that replace those of the next real header. An empty optional
// leaves the header's own value in force, and a later record replaces an earlier one.
struct Overrides {
  std::optional<std::string> path, link;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
};

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
void ParsePax(std::string_view data, Overrides& o) {
  // For "12 path=abc\n" the blank is at 2 and the length is 12, so the record body is the 8 bytes
  // "path=abc".
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 19)
      throw Error("tar: malformed PAX record");
    uint64_t len = ParseDecimal(data.substr(0, sp), "record length");
    // The first test keeps the subtraction below from going under zero, and the second must come
    // before the look at the last byte.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') {
      throw Error("tar: malformed PAX record");
    }
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    size_t eq = rec.find('=');
    // Only the first "=" splits the record, so a value may contain more of them. Keys not listed
    // below are ignored.
    if (eq == std::string_view::npos || eq == 0) throw Error("tar: malformed PAX record");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      o.path = std::string(value);
    } else if (key == "linkpath") {
      o.link = std::string(value);
    } else if (key == "size") {
      o.size = ParseDecimal(value, "size");
    } else if (key == "mtime") {
      // Seconds with an optional fraction, which is dropped.
      bool negative = value.starts_with('-');
      std::string_view digits = value.substr(negative ? 1 : 0);
      digits = digits.substr(0, digits.find('.'));
      const uint64_t t = ParseDecimal(digits, "mtime");
      // Nineteen digits can exceed the signed range, so this must come before the casts. Dropping
      // the fraction rounds towards zero: "-5.25" gives -5.
      if (t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw Error("tar: PAX mtime out of range");
      }
      o.mtime = negative ? -static_cast<int64_t>(t) : static_cast<int64_t>(t);
    }
  }
}

EntryType TypeOf(char flag) {
  switch (flag) {
    case '0':
    case '\0':
    case '7':
      return EntryType::kRegular;
    case '5':
      return EntryType::kDirectory;
    case '2':
      return EntryType::kSymlink;
    // Hard links ('1') also end up here; the caller can tell them apart by typeflag.
    default:
      return EntryType::kOther;
  }
}

}  // namespace

// Returns false only when the input ends exactly on a block edge; a partial block is an error.
bool Reader::ReadBlock(char* b) {
  size_t k = io::ReadFull(in_, b, block::kSize);
  if (k == 0) return false;
  if (k < block::kSize)
    throw Error(fmt::format("tar: archive is truncated at offset {}", offset_ + k));
  offset_ += block::kSize;
  return true;
}

size_t Reader::Read(char* buf, size_t n) {
  if (remaining_ == 0 || n == 0) return 0;
  // Capped at the entry's content, so a caller with a large buffer cannot run into the padding or
  // the next header.
  size_t k = in_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
  // Content is still owed here, so the end of input is reported as a cut archive and not as the
  // end of the entry.
  if (k == 0) throw Error(fmt::format("tar: archive is truncated at offset {}", offset_));
  remaining_ -= k;
  offset_ += k;
  return k;
}

void Reader::Skip() {
  char buf[16384];
  while (remaining_ > 0) Read(buf, sizeof buf);
  // Padding comes after the content, so the content must be used up first. It is under 512 bytes
  // and always fits the buffer.
  while (padding_ > 0) {
    size_t k = in_.Read(buf, static_cast<size_t>(padding_));
    if (k == 0) throw Error(fmt::format("tar: archive is truncated at offset {}", offset_));
    padding_ -= k;
    offset_ += k;
  }
}

std::string Reader::ReadMeta(uint64_t size) {
  // Checked before the allocation below, since the size comes straight from the archive.
  if (size > kMaxMetaSize)
    throw Error(fmt::format("tar: extended header at offset {} is too large", offset_));
  std::string data(size, '\0');
  remaining_ = size;
  // 700 bytes leave 188 in the last block and need 324 of padding. The outer remainder turns 512
  // into 0 when the size is an exact multiple.
  padding_ = (block::kSize - size % block::kSize) % block::kSize;
  // Goes through this reader's own Read, which stops at remaining_ and keeps offset_ right.
  size_t got = io::ReadFull(*this, data.data(), data.size());
  data.resize(got);
  Skip();
  return data;
}

std::optional<Entry> Reader::Next() {
  if (end_) return std::nullopt;
  Skip();
  Overrides o;
  // True once a header meant for the next entry has been read; the archive may not end before that
  // entry comes.
  bool pending = false;
  for (;;) {
    uint64_t at = offset_;
    Block b;
    char* raw = reinterpret_cast<char*>(b);
    if (!ReadBlock(raw)) {
      // Some writers stop without the end marker; the archive is then complete as read.
      if (pending) throw Error("tar: archive ends after an extended header");
      end_ = true;
      return std::nullopt;
    }
    // Must come before the checksum test: a zero block stores 0, but its sum is 256 from the eight
    // spaces counted for the checksum field.
    if (std::all_of(raw, raw + block::kSize, [](char c) { return c == 0; })) {
      if (pending) throw Error("tar: archive ends after an extended header");
      // The end marker is two zero blocks; what follows them is padding.
      if (ReadBlock(raw) && !std::all_of(raw, raw + block::kSize, [](char c) { return c == 0; })) {
        throw Error(fmt::format("tar: zero block followed by data at offset {}", at));
      }
      // A single zero block at the very end of the input is accepted too, as ReadBlock then
      // returns false.
      end_ = true;
      // Reading the padding to its end lets the layers below check what only their end
      // proves: gzip's checksum and length, age's authenticated last chunk.
      while (in_.Read(raw, block::kSize) > 0) {
      }
      return std::nullopt;
    }
    uint64_t stored = ParseNumber(b, block::kChecksum, "checksum", at);
    unsigned long long sum = block::Checksum(b);
    long long signed_sum = 0;
    for (size_t i = 0; i < block::kSize; ++i) {
      bool in_field =
          i >= block::kChecksum.offset && i < block::kChecksum.offset + block::kChecksum.length;
      // The sums differ only for bytes from 0x80 up: 0xe5 counts as 229 unsigned and -27 signed.
      signed_sum += in_field ? ' ' : static_cast<signed char>(b[i]);
    }
    // Old writers summed signed bytes; both sums are accepted, as other readers do.
    if (stored != sum && static_cast<long long>(stored) != signed_sum) {
      throw Error(fmt::format("tar: header checksum mismatch at offset {}", at));
    }
    std::string_view magic(raw + block::kMagic.offset, block::kMagic.length);
    // The literal is split so that the escape ends after \0; written together, \000 would be a
    // single byte. The explicit lengths keep the NULs in the comparison.
    bool posix = magic == std::string_view(
                              "ustar\0"
                              "00",
                              8);
    bool gnu = magic == std::string_view("ustar  \0", 8);
    bool v7 = magic == std::string_view("\0\0\0\0\0\0\0\0", 8);
    if (!posix && !gnu && !v7)
      throw Error(fmt::format("tar: unknown header format at offset {}", at));

    char flag = raw[block::kTypeflag];
    uint64_t size = ParseNumber(b, block::kFileSize, "size", at);
    if (flag == 'x' || flag == 'g') {
      // ReadMeta also skips the padding, so the loop continues at the next header block.
      std::string data = ReadMeta(size);
      Overrides g;
      ParsePax(data, flag == 'x' ? o : g);  // global records are checked, not applied
      pending = pending || flag == 'x';
      continue;
    }
    if (flag == 'L' || flag == 'K') {
      std::string data = ReadMeta(size);
      // Cuts the name at its first NUL, which is stored along with it.
      data.resize(strnlen(data.data(), data.size()));
      (flag == 'L' ? o.path : o.link) = std::move(data);
      pending = true;
      continue;
    }

    Entry e;
    e.typeflag = flag;
    e.type = TypeOf(flag);
    e.mode = static_cast<uint32_t>(ParseNumber(b, block::kMode, "mode", at) & 07777);
    e.mtime = static_cast<int64_t>(ParseNumber(b, block::kMtime, "mtime", at));
    // The overriding size must be used from here on, because it decides where the next header
    // starts.
    e.size = o.size.value_or(size);
    if (o.mtime) e.mtime = *o.mtime;
    if (o.path) {
      e.name = *o.path;
    } else {
      // The prefix is read only under the POSIX magic, as GNU headers use those bytes for other
      // data. Prefix "a/b" and name "c" give "a/b/c".
      std::string_view prefix = posix ? FieldText(b, block::kPrefix) : std::string_view();
      e.name = prefix.empty() ? std::string(FieldText(b, block::kName))
                              : fmt::format("{}/{}", prefix, FieldText(b, block::kName));
    }
    e.link_name = o.link ? *o.link : std::string(FieldText(b, block::kLinkName));
    if (e.name.empty()) throw Error(fmt::format("tar: entry with an empty name at offset {}", at));
    // Only a PAX path can bring a NUL this far, since FieldText and the GNU long name both stop at
    // one.
    if (e.name.find('\0') != std::string::npos) {
      throw Error(fmt::format("tar: entry name at offset {} contains a NUL byte", at));
    }
    // Whatever the type, the size says how many blocks follow; Next skips what is unread.
    remaining_ = e.size;
    padding_ = (block::kSize - e.size % block::kSize) % block::kSize;
    return e;
  }
}

}  // namespace tamrel::tar
