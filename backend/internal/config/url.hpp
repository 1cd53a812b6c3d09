#pragma once
// A small URL reader for checking configured addresses: it splits an absolute address
// into its parts the way common HTTP clients do, and refuses malformed ones.
#include <string>
#include <string_view>

namespace tamrel::config {

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // as written
  std::string host;      // with the port, when given
  std::string path;      // percent escapes decoded
  std::string query;     // without "?"
};

// False when `text` is malformed (control characters, a bad escape, a bad port, a
// character that has no place in a host name).
bool ParseURL(std::string_view text, URL* out);

}  // namespace tamrel::config
