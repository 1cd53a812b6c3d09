/*
 * Checks PNG data URLs and extracts their bytes. Validation and extraction share one path: match
 * the prefix, decode the base64, compare the leading bytes with the PNG signature. They differ on
 * empty text, which validation accepts before decoding and extraction rejects for lacking the
 * prefix.
 */
#include "internal/utils/signature.hpp"

#include <fmt/format.h>

namespace tamrel::utils {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
constexpr unsigned char kPNGMagic[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; line breaks are skipped. False on any other deviation.
bool DecodeBase64(std::string_view in, std::string* out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return false;
  out->clear();
  out->reserve(clean.size() / 4 * 3);
  // Each group of four characters carries 24 bits, giving three bytes less one per '='. "TWFu" has
  // values 19, 22, 5, 46 and yields 77, 97, 110; "TQ==" yields only 77.
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' has no base64
      // value and fails below.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

Error Invalid(std::string_view detail) {
  return Error(kErrInvalidPNGDataURL, fmt::format("{}: {}", kErrInvalidPNGDataURL.text, detail));
}

std::string Decode(std::string_view text) {
  if (text.substr(0, kPrefix.size()) != kPrefix) throw Error(kErrInvalidPNGDataURL);
  std::string bytes;
  // The prefix match guarantees that `text` is long enough for this substr. An empty payload
  // decodes to no bytes and fails the signature check instead.
  if (!DecodeBase64(text.substr(kPrefix.size()), &bytes)) throw Invalid("base64 解码失败");
  if (bytes.size() < sizeof kPNGMagic ||
      bytes.compare(0, sizeof kPNGMagic, reinterpret_cast<const char*>(kPNGMagic),
                    sizeof kPNGMagic) != 0) {
    throw Invalid("内容不是 PNG");
  }
  return bytes;
}

}  // namespace

void ValidatePNGDataURL(std::string_view text, int64_t max_bytes) {
  if (text.empty()) return;
  std::string bytes = Decode(text);
  // The limit applies to decoded bytes, not to the longer base64 text, and a size equal to it
  // passes.
  if (max_bytes > 0 && static_cast<int64_t>(bytes.size()) > max_bytes) {
    throw Invalid(fmt::format("大小超过 {} KB", max_bytes / 1024));
  }
}

void ValidateSignature(std::string_view text) { ValidatePNGDataURL(text, kMaxSignatureBytes); }

std::string DecodePNGDataURL(std::string_view text) { return Decode(text); }

}  // namespace tamrel::utils
