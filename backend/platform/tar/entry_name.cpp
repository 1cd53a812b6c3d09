/*
 * Turns the name of an archive entry into a relative path by working on its text alone, without
 * looking at the file system. CheckEntryName splits the name at slashes, resolves the dots on a
 * stack and throws when nothing is left or the path climbs above its start. The error text shows
 * the name through QuoteName, which uses Utf8Length to decide which bytes can be printed as they
 * are.
 */
#include "platform/tar/entry_name.hpp"

#include <fmt/format.h>

#include <vector>

namespace tamrel::tar {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. `s` must not
  // be empty, as the first byte is read unchecked.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(1) > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    // Anything higher would lie beyond U+10FFFF, the last code point.
    if (c == 0xf4 && b(1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string QuoteName(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    size_t n = Utf8Length(s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (n == 0 || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      // An invalid byte has length 0, so without this the loop would never advance.
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out + "\"";
}

std::string CheckEntryName(std::string_view name) {
  auto unsafe = [&] {
    return Error(kErrUnsafeEntryName,
                 fmt::format("archive entry {} has an unsafe path", QuoteName(name)));
  };
  if (name.find('\\') != std::string_view::npos) throw unsafe();
  if (name.starts_with('/')) throw unsafe();
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With <= an empty name still runs once; after the last part, start is size + 1 and the loop
  // ends.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // "a/../b" pops "a" and gives "b", while "a/../../x" finds the stack empty at its second "..".
    if (part == "..") {
      if (parts.empty()) throw unsafe();  // climbs out of the folder
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) throw unsafe();
  std::string clean;
  for (auto p : parts) {
    if (!clean.empty()) clean += '/';
    clean += p;
  }
  return clean;
}

}  // namespace tamrel::tar
