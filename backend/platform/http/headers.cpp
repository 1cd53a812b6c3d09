#include "platform/http/headers.hpp"

#include <algorithm>

namespace tamrel::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

int TransferEncodingStatus(std::string_view value) {
  static constexpr std::string_view kKnown[] = {"chunked", "compress", "deflate", "gzip",
                                                "x-compress", "x-gzip"};
  std::vector<std::string_view> codings;
  bool unknown = false;
  size_t i = 0;
  while (i <= value.size()) {
    size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view c = value.substr(i, comma - i);
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    i = comma + 1;
    if (c.empty()) continue;  // empty list elements are allowed and mean nothing
    bool known = false;
    for (std::string_view k : kKnown) known = known || EqualFold(c, k);
    if (!known) unknown = true;
    codings.push_back(c);
  }
  if (unknown) return 501;
  if (codings.empty()) return 400;
  if (!EqualFold(codings.back(), "chunked")) return 400;
  // A known coding before chunked (gzip, chunked) is valid HTTP but not decoded here;
  // chunked twice is invalid.
  if (codings.size() > 1) {
    for (size_t k = 0; k + 1 < codings.size(); ++k) {
      if (EqualFold(codings[k], "chunked")) return 400;
    }
    return 501;
  }
  return 0;
}

}  // namespace tamrel::http
