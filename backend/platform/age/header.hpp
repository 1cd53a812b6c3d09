#pragma once
// The text header of an age file restricted to what passphrase files use.
#include <string>
#include <string_view>

#include "platform/base/stream.hpp"

namespace tamrel::age::detail {

struct ScryptStanza {
  std::string salt;  // 16 bytes
  int work_factor = 0;
  std::string body;  // the wrapped file key, 32 bytes
};

// The header up to and including "---", the part the MAC covers.
std::string FormatHeader(const ScryptStanza& s);

struct ParsedHeader {
  ScryptStanza stanza;
  std::string mac_input;  // the header up to and including "---"
  std::string mac;        // 32 bytes
  std::string rest;       // bytes read past the header (the start of the payload)
};

// Reads the header from `in` (at most a few KiB are read ahead). Throws Error naming the
// fault: not an age file, another version, a stanza other than one scrypt stanza, bad
// arguments, a work factor above `max_work_factor`, non-canonical base64, a bad MAC line.
ParsedHeader ReadHeader(io::Reader& in, int max_work_factor);

}  // namespace tamrel::age::detail
