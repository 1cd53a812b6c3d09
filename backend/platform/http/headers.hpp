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

class Headers;

// 400 when a request's Host fields are wrong: more than one, one whose value is no
// uri-host with an optional port, or none on HTTP/1.1; else 0.
int HostFieldStatus(unsigned version, const Headers& headers);

// How to go on with a request line whose HTTP version the parser refused, given the
// buffered bytes from the line's start: a later minor version of HTTP/1 is read as 1.1,
// so `minor_at` is the offset of its digit, to be made "1" before the line is parsed
// again (status 0); another major version gets 505; anything else 400.
struct VersionRefusal {
  int status = 400;
  size_t minor_at = 0;
};
VersionRefusal ClassifyRefusedVersion(std::string_view buffered);

// True when a line feed at or after `from` in `data` has no carriage return before it.
// In the unparsed rest of a chunked body (a chunk line or a trailer still to come) that
// is broken framing: the parser would wait for a CRLF that never comes.
bool HasBareLineFeed(std::string_view data, size_t from);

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
