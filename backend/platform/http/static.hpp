#pragma once
// Serving files and fixed bytes: content types by extension or by sniffing, conditional
// requests (If-Modified-Since and friends) and single byte ranges.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.hpp"

namespace tamrel::http {

using TimePoint = std::chrono::system_clock::time_point;

// The content type for the extension of `name` (lower-cased), "" when it has no standard
// one: ".js"/".mjs" "text/javascript; charset=utf-8", ".css" "text/css; charset=utf-8",
// ".html" "text/html; charset=utf-8", ".svg" "image/svg+xml", ...
std::string_view ContentTypeByExtension(std::string_view name);
// A content type sniffed from the first bytes of a content (at most 512 are looked at).
std::string DetectContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(TimePoint t);
// Reads the three date forms of HTTP (IMF-fixdate, RFC 850, asctime).
std::optional<TimePoint> ParseHTTPDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeStatus { kNone, kOk, kInvalid, kNoOverlap };
// Parses a Range header against a content of `size` bytes.
RangeStatus ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* out);

// What else a reply of fixed bytes may carry.
struct ServeOptions {
  std::string_view cache_control;  // the "Cache-Control" header; none when empty
  // The gzip form of the bytes (it must outlive the reply), sent instead of them to a
  // client that accepts gzip and asks for no range; none when empty.
  std::string_view gzip;
};

// Serves `data` (which must outlive the reply, such as embedded bytes) as the file `name`:
// content type by extension, else sniffed, unless the reply already has one; byte ranges;
// conditional requests against `modtime` when given (no Last-Modified otherwise).
void ServeBytes(Context& c, std::string_view name, std::string_view data,
                std::optional<TimePoint> modtime = std::nullopt, const ServeOptions& opts = {});

// The "Cache-Control" of a file of the embedded web client: content-hashed files under
// "assets/" ("assets/index-B1x_9aZc.js") never change under their name and are kept a
// year; the entry page is revalidated every time, so that it always names the current
// files; "" (no header) for the rest.
std::string_view ClientCacheControl(std::string_view name);

// True when an Accept-Encoding header accepts gzip (by name or "*", with a weight above 0).
bool AcceptsGzip(std::string_view accept_encoding);

// The gzip forms of immutable bytes (embedded files), made on first use and kept.
class GzipCache {
 public:
  // The gzip form of `data`, known as `name`, which must stay unchanged as long as the
  // cache lives; "" when compressing is not worth it (an already compressed type, a
  // small file or too little gain).
  std::string_view Get(std::string_view name, std::string_view data);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> done_;
};
// Serves an open file of `size` bytes the same way.
void ServeOpenFile(Context& c, std::string_view name, std::shared_ptr<const File> file,
                   uint64_t size, std::optional<TimePoint> modtime);
// Serves the regular file at `path` with "Last-Modified" from its modification time.
// Returns false, writing nothing, when it cannot be opened, is no regular file or its path
// holds a NUL.
bool ServeFile(Context& c, const std::string& path);

}  // namespace tamrel::http
