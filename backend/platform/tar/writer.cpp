/*
 * Writes a tar archive to a stream in one forward pass, so an entry's size has to be known before
 * its content. BeginFile closes the previous entry and emits the header, preceded by a PAX header
 * and its records when name, size or time do not fit the plain fields. Write passes content
 * through and counts it down in remaining_; EndEntry insists that the count reached zero and pads
 * to a whole block. Finish must be called to get the end marker.
 */
#include <fmt/format.h>

#include <cstring>

#include "platform/base/error.hpp"
#include "platform/tar/block.hpp"
#include "platform/tar/tar.hpp"

namespace tamrel::tar {
namespace {

const char kZeros[block::kSize] = {};

// Zero-padded digits and a NUL: 513 in a 12-byte field becomes 00000001001. The width is only a
// minimum, so a value with more digits would lose its lowest ones in the copy; callers must clamp
// it first.
void PutOctal(char* b, block::Field f, unsigned long long v) {
  std::string s = fmt::format("{:0{}o}", v, f.length - 1);
  std::memcpy(b + f.offset, s.data(), f.length - 1);
  b[f.offset + f.length - 1] = '\0';
}

void PutText(char* b, block::Field f, std::string_view s) {
  std::memcpy(b + f.offset, s.data(), std::min(s.size(), f.length));
}

bool IsPlainAscii(std::string_view s) {
  // The bytes must be unsigned: where char is signed, those from 0x80 up would compare as negative
  // and pass as ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// One "<length> <key>=<value>\n" record; the length counts the whole record, itself included.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  // Starts by assuming a one-digit length, then corrects until the number counts its own digits.
  // For a 101-byte path the body is 108: 109 is tried first, then 3 + 108 = 111, which holds.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

// A stand-in name for readers without PAX: the name's ASCII bytes, cut to fit.
std::string FallbackName(std::string_view name, size_t max) {
  std::string out;
  for (unsigned char c : name) out += c < 0x80 ? static_cast<char>(c) : '_';
  // Keeps the end of the name, where the file name and extension are.
  if (out.size() > max) out = out.substr(out.size() - max);
  return out;
}

std::string Header(std::string_view name, char typeflag, uint64_t size, int64_t mtime) {
  std::string b(block::kSize, '\0');
  PutText(b.data(), block::kName, name);
  PutOctal(b.data(), block::kMode, kFileMode);
  PutOctal(b.data(), block::kUid, 0);
  PutOctal(b.data(), block::kGid, 0);
  PutOctal(b.data(), block::kFileSize, std::min<unsigned long long>(size, block::MaxOctal(12)));
  // The sign is tested first, as a negative time turned unsigned would be clamped to the maximum
  // instead of 0.
  unsigned long long t = mtime < 0 ? 0 : std::min<unsigned long long>(mtime, block::MaxOctal(12));
  PutOctal(b.data(), block::kMtime, t);
  b[block::kTypeflag] = typeflag;
  // The literal is split because "\000" would be read as one octal escape, losing both version
  // digits.
  std::memcpy(b.data() + block::kMagic.offset,
              "ustar\0"
              "00",
              8);
  PutOctal(b.data(), block::kDevMajor, 0);
  PutOctal(b.data(), block::kDevMinor, 0);
  // Comes after the other fields, since the sum covers them. It is at most 512 * 255, octal
  // 377000, so six digits suffice.
  auto sum = block::Checksum(reinterpret_cast<const unsigned char*>(b.data()));
  std::string s = fmt::format("{:06o}", sum);
  std::memcpy(b.data() + block::kChecksum.offset, s.data(), 6);
  b[block::kChecksum.offset + 6] = '\0';
  b[block::kChecksum.offset + 7] = ' ';
  return b;
}

}  // namespace

void Writer::BeginFile(std::string_view name, uint64_t size, int64_t mtime) {
  if (finished_) throw Error("tar: entry added after finish");
  if (open_) EndEntry();
  if (name.empty()) throw Error("tar: entry name is empty");
  if (name.find('\0') != std::string_view::npos) throw Error("tar: entry name contains a NUL byte");
  std::string pax;
  bool plain_name = name.size() <= block::kName.length && IsPlainAscii(name);
  if (!plain_name) pax += PaxRecord("path", name);
  if (size > block::MaxOctal(12)) pax += PaxRecord("size", std::to_string(size));
  if (mtime < 0 || static_cast<uint64_t>(mtime) > block::MaxOctal(12)) {
    pax += PaxRecord("mtime", std::to_string(mtime));
  }
  std::string header_name =
      plain_name ? std::string(name) : FallbackName(name, block::kName.length);
  if (!pax.empty()) {
    std::string_view base =
        name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    // "PaxHeaders/" takes 11 bytes of the name field.
    out_.Write(Header("PaxHeaders/" + FallbackName(base, block::kName.length - 11), 'x', pax.size(),
                      mtime));
    out_.Write(pax);
    // The outer modulo gives no padding when the size is already a multiple of 512.
    out_.Write(std::string_view(kZeros, (block::kSize - pax.size() % block::kSize) % block::kSize));
  }
  out_.Write(Header(header_name, '0', size, mtime));
  name_ = name;
  size_ = remaining_ = size;
  open_ = true;
}

void Writer::Write(std::string_view data) {
  if (!open_) throw Error("tar: content written outside an entry");
  // Checked before anything is written, so a refused piece leaves both stream and count unchanged.
  if (data.size() > remaining_) {
    throw Error(fmt::format("tar: entry {} is longer than its header's {} bytes", name_, size_));
  }
  out_.Write(data);
  remaining_ -= data.size();
}

void Writer::EndEntry() {
  if (remaining_ != 0) {
    throw Error(fmt::format("tar: entry {} has {} bytes, its header says {}", name_,
                            size_ - remaining_, size_));
  }
  out_.Write(std::string_view(kZeros, (block::kSize - size_ % block::kSize) % block::kSize));
  open_ = false;
}

void Writer::Finish() {
  if (finished_) return;
  if (open_) EndEntry();
  out_.Write(std::string_view(kZeros, block::kSize));
  out_.Write(std::string_view(kZeros, block::kSize));
  finished_ = true;
}

}  // namespace tamrel::tar
