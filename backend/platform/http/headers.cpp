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

}  // namespace tamrel::http
