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
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0x0800);  // UTF-8 names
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
    Put16(central, 0x0800);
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

using tamrel::testing::CommandResult;
using tamrel::testing::RunCommand;

// Peak resident memory of this process so far, in MiB.
inline long PeakRssMib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace tamrel::zip::testing
