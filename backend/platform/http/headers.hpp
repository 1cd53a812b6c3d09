#pragma once
// An ordered list of HTTP header fields with case-insensitive names.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel::http {

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// What a request's Transfer-Encoding (every value joined with ",") asks of the server:
// 0 when it is exactly "chunked" (the one framing read here); 501 when it names a coding
// that is not registered (or one with parameters); 400 for registered codings that do
// not end in chunked (the body's length cannot be known) and for an empty list. Any
// request answered with a status here must be closed afterwards: its framing is unknown.
int TransferEncodingStatus(std::string_view value);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when the field is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { entries_.clear(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tamrel::http
