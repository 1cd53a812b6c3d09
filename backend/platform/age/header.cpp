/*
 * Builds and parses the header text of a passphrase-encrypted age file. ReadHeader pulls lines
 * through LineReader, which records the bytes it hands out, so the MAC input is cut from the
 * original text instead of being rebuilt from parsed fields. The helpers throw Error on bad text,
 * so a ParsedHeader is returned only when the whole header passed. Payload bytes that were read
 * too far end up in `rest`, and the caller must use them before reading on from the stream.
 */
#include "platform/age/header.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/age/age.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/encoding.hpp"

namespace tamrel::age::detail {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kBodyColumns = 64;
constexpr size_t kSaltSize = 16;
constexpr size_t kWrappedKeySize = 32;
constexpr size_t kMacSize = 32;

// Lines of the header read from a stream, keeping the bytes that follow the last one.
class LineReader {
 public:
  explicit LineReader(io::Reader& in) : in_(in) {}

  // The next line without its line feed; throws at the end of the stream.
  std::string_view Next() {
    // The view returned points into buf_, which a later call may erase or grow, so a caller must
    // finish with a line, or copy it, before asking for the next.
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ > kMaxLine) throw Error("age header line is too long");
        std::string_view line(buf_.data() + pos_, nl - pos_);
        consumed_.append(buf_, pos_, nl - pos_ + 1);
        pos_ = nl + 1;
        return line;
      }
      // With no line feed in sight the buffer would grow with the input, so both limits are
      // checked before more is read.
      if (buf_.size() - pos_ > kMaxLine) throw Error("age header line is too long");
      if (consumed_.size() + buf_.size() - pos_ > kMaxHeader) throw Error("age header is too long");
      char chunk[4096];
      size_t k = in_.Read(chunk, sizeof chunk);
      if (k == 0) throw Error("age header is truncated");
      buf_.erase(0, pos_);
      pos_ = 0;
      buf_.append(chunk, k);
    }
  }
  const std::string& consumed() const { return consumed_; }
  std::string Rest() const { return buf_.substr(pos_); }

 private:
  io::Reader& in_;
  std::string buf_;
  size_t pos_ = 0;
  std::string consumed_;
};

std::string DecodeField(std::string_view text, const char* what) {
  try {
    return crypto::Base64RawDecode(text);
  } catch (const Error&) {
    throw Error(fmt::format("age header: {} is not canonical unpadded base64", what));
  }
}

std::vector<std::string_view> SplitArgs(std::string_view line) {
  std::vector<std::string_view> args;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    std::string_view a = line.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (a.empty()) throw Error("age header: stanza line has an empty argument");
    for (unsigned char c : a) {
      if (c < 0x21 || c > 0x7e)
        throw Error("age header: stanza line has a character outside printable ASCII");
    }
    args.push_back(a);
    if (sp == std::string_view::npos) return args;
    start = sp + 1;
  }
}

int ParseWorkFactor(std::string_view text, int max_work_factor) {
  // Two digits at most keep the value at 99 or below, so the sum cannot overflow. "18" gives 1 *
  // 10 + 8 = 18, while "", "08" and "+5" are refused.
  bool digits = !text.empty() && text.size() <= 2 && text[0] != '0';
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw Error(fmt::format("age header: invalid scrypt work factor \"{}\"", text));
  int v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  if (v > max_work_factor) {
    throw Error(fmt::format("age header: scrypt work factor {} is above the limit of {}", v,
                            max_work_factor));
  }
  return v;
}

}  // namespace

std::string FormatHeader(const ScryptStanza& s) {
  std::string body = crypto::Base64RawEncode(s.body);
  std::string out =
      fmt::format("{}\n-> scrypt {} {}\n", kMagic, crypto::Base64RawEncode(s.salt), s.work_factor);
  // Body lines are full 64-column lines ending with a shorter (possibly empty) one.
  for (size_t i = 0;; i += kBodyColumns) {
    // A 32-byte body encodes to 43 characters and takes one line. A 64-character text would take a
    // full line and then an empty one, because the loop ends only after a line shorter than 64.
    out += body.substr(i, kBodyColumns);
    out += '\n';
    if (body.size() - i < kBodyColumns) break;
  }
  return out + "---";
}

ParsedHeader ReadHeader(io::Reader& in, int max_work_factor) {
  LineReader lines(in);
  std::string_view version = lines.Next();
  if (version != kMagic) {
    if (version.starts_with("age-encryption.org/")) {
      throw Error(fmt::format("unsupported age format version \"{}\"", version));
    }
    throw Error("not an age file");
  }
  ParsedHeader h;
  bool have_stanza = false;
  for (;;) {
    std::string_view line = lines.Next();
    if (line.starts_with("---")) {
      if (!have_stanza) throw Error("age header has no recipient stanza");
      if (line.size() < 4 || line[3] != ' ') throw Error("age header: malformed MAC line");
      // consumed() ends with this line and its line feed. Both are dropped and the three dashes
      // put back: with 200 bytes consumed and a 47-byte MAC line, 200 - 47 - 1 + 3 keeps 155.
      h.mac_input = lines.consumed().substr(0, lines.consumed().size() - line.size() - 1 + 3);
      h.mac = DecodeField(line.substr(4), "header MAC");
      if (h.mac.size() != kMacSize) throw Error("age header: header MAC has the wrong length");
      break;
    }
    if (!line.starts_with("-> ")) throw Error("age header: malformed line");
    std::vector<std::string_view> args = SplitArgs(line.substr(3));
    // SplitArgs throws on an empty argument, so args[0] exists even for a bare "-> ".
    if (args[0] != "scrypt") {
      throw Error(fmt::format(
          "age file is encrypted to a \"{}\" recipient; only passphrase (scrypt) files can be read",
          args[0]));
    }
    if (have_stanza) {
      throw Error(
          "age header has more than one recipient stanza; a passphrase file has exactly one");
    }
    have_stanza = true;
    if (args.size() != 3)
      throw Error("age header: scrypt stanza must have a salt and a work factor");
    h.stanza.salt = DecodeField(args[1], "scrypt salt");
    if (h.stanza.salt.size() != kSaltSize) throw Error("age header: scrypt salt must be 16 bytes");
    h.stanza.work_factor = ParseWorkFactor(args[2], max_work_factor);
    std::string body;
    for (;;) {
      std::string_view b = lines.Next();
      if (b.size() > kBodyColumns)
        throw Error("age header: stanza body line is longer than 64 columns");
      body += b;
      // A full line means another one follows, so the body ends at the first shorter line, which
      // may be empty.
      if (b.size() < kBodyColumns) break;
    }
    h.stanza.body = DecodeField(body, "stanza body");
    if (h.stanza.body.size() != kWrappedKeySize) {
      throw Error("age header: scrypt stanza body must be 32 bytes");
    }
  }
  h.rest = lines.Rest();
  return h;
}

}  // namespace tamrel::age::detail
