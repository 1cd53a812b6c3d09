#pragma once
// Test helper: writes zip archives byte by byte with zlib, so that tests can build what a
// well-behaved writer never would: entries whose declared sizes lie, bad CRCs, and a
// "zip bomb" whose few megabytes of Deflate data unpack to gigabytes of zeros.
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/shell.hpp"

namespace tamrel::zip::testing {

struct RawEntry {
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 deflate
  std::string payload;  // the bytes as stored in the archive
  uint32_t crc = 0;
  uint32_t unpacked_size = 0;  // as declared in the headers
  // Marked encrypted (flag bit 0), as zip's own password protection marks an entry; the
  // payload is left as given, so no reader gets past the missing password.
  bool encrypted = false;
};

inline void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                     static_cast<uInt>(data.size())));
}

// A stored entry with honest headers.
inline RawEntry Stored(std::string name, std::string data) {
  RawEntry e{std::move(name), 0, data, Crc(data), static_cast<uint32_t>(data.size())};
  return e;
}

// Raw Deflate of `data`.
inline std::string Deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline RawEntry Deflated(std::string name, std::string data) {
  return RawEntry{std::move(name), 8, Deflate(data), Crc(data), static_cast<uint32_t>(data.size())};
}

// An entry of `mib` MiB of zeros in about one kilobyte of Deflate data per MiB: one
// flushed block repeated, then an empty final block. The CRC is right; the declared size
// is the true one unless `declared` says otherwise.
inline RawEntry ZeroBomb(std::string name, uint32_t mib, std::optional<uint32_t> declared = {}) {
  const std::string zeros(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string block(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  deflate(&z, Z_FULL_FLUSH);  // byte-aligned and independent of what came before
  block.resize(z.total_out);
  deflateEnd(&z);

  RawEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.payload.reserve(block.size() * mib + 2);
  uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  uLong crc = 0;
  for (uint32_t i = 0; i < mib; ++i) {
    e.payload += block;
    crc = crc32_combine(crc, block_crc, zeros.size());
  }
  e.payload += std::string("\x03\x00", 2);  // final empty fixed-Huffman block
  e.crc = static_cast<uint32_t>(crc);
  uint64_t true_size = uint64_t{mib} << 20;
  e.unpacked_size = declared ? *declared : static_cast<uint32_t>(std::min<uint64_t>(true_size, 0xffffffffu));
  return e;
}

// The archive: local headers and data, central directory, end record.
inline std::string Build(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t flags = 0x0800 | (e.encrypted ? 1 : 0);  // UTF-8 names
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, e.method);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, e.crc);
    Put32(out, static_cast<uint32_t>(e.payload.size()));
    Put32(out, e.unpacked_size);
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.payload;

    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, flags);
    Put16(central, e.method);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, e.crc);
    Put32(central, static_cast<uint32_t>(e.payload.size()));
    Put32(central, e.unpacked_size);
    Put16(central, static_cast<uint16_t>(e.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, offset);
    central += e.name;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

// What an office program writes for a document saved with a password to open it: no
// zip archive but an OLE compound file (one FAT sector, one directory sector) whose
// directory holds the root and the streams EncryptionInfo and EncryptedPackage, here
// with a few bytes of stand-in content.
inline std::string EncryptedOfficeFile() {
  constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSector = 0xFFFFFFFD;
  std::string header;
  header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header += std::string(16, '\0');  // class id
  Put16(header, 0x003E);            // minor version
  Put16(header, 0x0003);            // major version 3: 512-byte sectors
  Put16(header, 0xFFFE);            // byte order
  Put16(header, 9);                 // sector shift
  Put16(header, 6);                 // mini sector shift
  header += std::string(6, '\0');
  Put32(header, 0);  // directory sectors (version 3: 0)
  Put32(header, 1);  // FAT sectors
  Put32(header, 1);  // first directory sector
  Put32(header, 0);  // transaction signature
  Put32(header, 4096);  // mini stream cutoff
  Put32(header, kEnd);  // first mini FAT sector
  Put32(header, 0);     // mini FAT sectors
  Put32(header, kEnd);  // first DIFAT sector
  Put32(header, 0);     // DIFAT sectors
  Put32(header, 0);     // DIFAT[0]: the FAT is sector 0
  for (int i = 1; i < 109; ++i) Put32(header, kFree);

  std::string fat;
  Put32(fat, kFatSector);
  Put32(fat, kEnd);  // the directory
  Put32(fat, kEnd);  // the stand-in content
  while (fat.size() < 512) Put32(fat, kFree);

  auto entry = [](const std::string& name, uint8_t type, uint32_t child, uint32_t right, uint32_t start,
                  uint32_t size) {
    std::string e;
    for (char c : name) {
      e.push_back(c);
      e.push_back('\0');
    }
    e.resize(64, '\0');
    Put16(e, static_cast<uint16_t>(name.empty() ? 0 : 2 * (name.size() + 1)));
    e.push_back(static_cast<char>(type));
    e.push_back(1);     // black
    Put32(e, kFree);    // left sibling
    Put32(e, right);
    Put32(e, child);
    e += std::string(16 + 4 + 16, '\0');  // class id, state bits, times
    Put32(e, start);
    Put32(e, size);
    Put32(e, 0);
    return e;
  };
  std::string dir = entry("Root Entry", 5, 1, kFree, kEnd, 0) + entry("EncryptionInfo", 2, kFree, 2, 2, 8) +
                    entry("EncryptedPackage", 2, kFree, kFree, 2, 8) + entry("", 0, kFree, kFree, 0, 0);
  std::string content = "\x08\0\0\0\0\0\0\0";
  content.resize(512, '\0');
  return header + fat + dir + content;
}

using tamrel::testing::CommandResult;
using tamrel::testing::RunCommand;

// Peak resident memory of this process so far, in MiB.
inline long PeakRssMib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace tamrel::zip::testing
