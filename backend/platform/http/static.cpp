/*
 * Turns a block of bytes or an open file into an HTTP response, covering conditional requests,
 * single byte ranges, gzip and content types. ServeFile opens a path and goes through
 * ServeOpenFile; that and ServeBytes wrap their input in a Content and hand it to ServeContent.
 * There the preconditions come first, then the content type, then the swap to compressed bytes,
 * and last the range, because each step depends on what the earlier ones left in place. The date,
 * range and number parsers report bad input through their return values. GzipCache keeps its
 * results between calls under a mutex, and its output, like that of ClientCacheControl, suits the
 * fields of ServeOptions.
 */
#include "platform/http/static.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tamrel::http {
namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale and bytes of UTF-8 text
// pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseUint(std::string_view s, uint64_t* v) {
  // Nineteen digits at most: the largest such number, 10^19 - 1, still fits in 64 bits, so the
  // loop below can't overflow. *v is written only on success.
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *v = n;
  return true;
}

// Indexed by tm_wday and tm_mon. HTTP dates need these English names whatever the locale, which is
// why strftime would not do here.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-based and case-sensitive. Callers pass the -1 for an unknown name straight to MakeTime,
// which rejects it.
int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

bool Digits(std::string_view s, int* v) {
  if (s.empty()) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *v = n;
  return true;
}

// Takes a zero-based month and a time that must be exactly "HH:MM:SS", read as UTC.
std::optional<TimePoint> MakeTime(int year, int mon, int day, std::string_view hms) {
  int h, m, s;
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':' || !Digits(hms.substr(0, 2), &h) ||
      !Digits(hms.substr(3, 2), &m) || !Digits(hms.substr(6, 2), &s)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the addition below carries it over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(mon + 1)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that pass the 1 to 31 check but don't exist in that month, such as 31 April or 29
  // February 1995.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
}

// Runs of spaces count as one separator, so the padded day in "Nov  6" gives no empty field. The
// views point into s and must not outlive it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

enum class Cond { kNone, kTrue, kFalse };

// HTTP dates carry whole seconds, while a file time may have a fraction. Without the cut, a file
// changed at 12:00:00.7 would look newer than the 12:00:00 that Last-Modified gave the client, and
// would never yield a 304.
std::chrono::system_clock::time_point TruncSeconds(TimePoint t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// A content to serve: bytes in memory or an open file.
struct Content {
  // Read only when file is null. It is a view, so the memory belongs to someone else.
  std::string_view bytes;
  std::shared_ptr<const File> file;
  uint64_t size = 0;

  // Returns at most n leading bytes. A read may deliver less than asked, hence the loop; a read of
  // 0 ends it early and the string is cut to what arrived.
  std::string Head(size_t n) const {
    n = static_cast<size_t>(std::min<uint64_t>(n, size));
    if (!file) return std::string(bytes.substr(0, n));
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      size_t r = file->ReadAt(got, out.data() + got, n - got);
      if (r == 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
  // The span must lie inside the content. ServeContent passes either the whole of it or a range
  // that ParseRange has already clamped.
  std::unique_ptr<BodySource> Source(uint64_t start, uint64_t length) const {
    if (!file) return ViewSource(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    return FileSource(file, start, length);
  }
};

void ServeError(Context& c, int status, std::string text) {
  c.ResetBody();
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Text(status, std::move(text) + "\n");
}

void ServeContent(Context& c, std::string_view name, std::optional<TimePoint> modtime,
                  Content content, const ServeOptions& opts = {}) {
  const bool get_or_head = c.method() == "GET" || c.method() == "HEAD";
  Response& res = c.response();
  if (!opts.cache_control.empty()) res.headers.Set("Cache-Control", std::string(opts.cache_control));
  // A time of exactly the epoch counts as unknown: no Last-Modified goes out and the date
  // conditions below are skipped.
  if (modtime && modtime->time_since_epoch().count() == 0) modtime.reset();
  if (modtime) res.headers.Set("Last-Modified", FormatHTTPDate(*modtime));

  // Preconditions. There is no entity tag, so If-Match only passes with "*" and
  // If-None-Match only fails with "*".
  std::string_view if_match = c.Header("If-Match");
  if (!if_match.empty() && TrimSpace(if_match) != "*") {
    c.ResetBody();
    c.SetStatus(412);
    return;
  }
  // If-Unmodified-Since counts only when If-Match is absent. A date that doesn't parse is ignored
  // rather than refused.
  if (if_match.empty() && modtime) {
    if (auto t = ParseHTTPDate(c.Header("If-Unmodified-Since"))) {
      if (TruncSeconds(*modtime) > *t) {
        c.ResetBody();
        c.SetStatus(412);
        return;
      }
    }
  }
  bool not_modified = false;
  std::string_view if_none = c.Header("If-None-Match");
  // The mere presence of If-None-Match turns off If-Modified-Since, even if it names a tag that
  // can't match here; such a request gets the full answer.
  if (!if_none.empty()) {
    if (TrimSpace(if_none) == "*") {
      // 304 only makes sense for a read, so for other methods a "*" that matches is a failed
      // precondition.
      if (!get_or_head) {
        c.ResetBody();
        c.SetStatus(412);
        return;
      }
      not_modified = true;
    }
  } else if (get_or_head && modtime) {
    if (auto t = ParseHTTPDate(c.Header("If-Modified-Since"))) {
      if (TruncSeconds(*modtime) <= *t) not_modified = true;
    }
  }
  if (not_modified) {
    c.ResetBody();
    if (modtime) res.headers.Set("Last-Modified", FormatHTTPDate(*modtime));
    c.SetStatus(304);
    return;
  }

  // A type set earlier by the caller wins. This must run before the gzip swap below: Head would
  // otherwise sniff compressed bytes and report application/x-gzip.
  if (!res.headers.Has("Content-Type")) {
    std::string_view ct = ContentTypeByExtension(name);
    res.headers.Set("Content-Type", ct.empty() ? DetectContentType(content.Head(512)) : std::string(ct));
  }

  if (!opts.gzip.empty()) {
    // Ranges count bytes of the file itself, so a request for one gets those.
    res.headers.Set("Vary", "Accept-Encoding");
    // Vary is set even when the plain bytes are sent, since a cache must know that the other form
    // exists.
    if (c.Header("Range").empty() && AcceptsGzip(c.Header("Accept-Encoding"))) {
      res.headers.Set("Content-Encoding", "gzip");
      // The size changes along with the bytes, so the length streamed below is the compressed one.
      // No range can be applied to it, because this branch needs an empty Range header.
      content = Content{opts.gzip, nullptr, opts.gzip.size()};
    }
  }

  std::string_view range = c.Header("Range");
  if (!range.empty() && get_or_head) {
    std::string_view if_range = TrimSpace(c.Header("If-Range"));
    if (!if_range.empty()) {
      // Without an entity tag only a date can match, and only the exact modification time.
      auto t = ParseHTTPDate(if_range);
      // The client's partial copy is of another version, so the range is dropped and the whole
      // content goes out with 200. An empty range makes ParseRange return kNone.
      if (!t || !modtime || TruncSeconds(*modtime) != *t) range = {};
    }
  } else {
    range = {};
  }
  res.headers.Set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  switch (ParseRange(range, content.size, &ranges)) {
    case RangeStatus::kInvalid:
      ServeError(c, 416, "invalid range");
      return;
    case RangeStatus::kNoOverlap:
      ServeError(c, 416, "invalid range: failed to overlap");
      c.SetHeader("Content-Range", "bytes */" + std::to_string(content.size));
      return;
    case RangeStatus::kOk: {
      uint64_t sum = 0;
      for (const auto& r : ranges) sum += r.length;
      // One range is answered with 206; several ranges (or more bytes than the content
      // holds) are answered with the whole content, as the standard allows.
      if (ranges.size() == 1 && sum <= content.size) {
        const ByteRange& r = ranges[0];
        // Content-Range names the last byte itself, not the one after it: start 100 with length 50
        // of 1000 gives "bytes 100-149/1000".
        res.headers.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                             std::to_string(r.start + r.length - 1) + "/" +
                                             std::to_string(content.size));
        std::string ct(res.headers.Get("Content-Type"));
        c.Stream(206, ct, content.Source(r.start, r.length));
        return;
      }
      break;
    }
    case RangeStatus::kNone:
      break;
  }
  std::string ct(res.headers.Get("Content-Type"));
  c.Stream(200, ct, content.Source(0, content.size));
}

}  // namespace

// Looks only at the last extension of the last path part: "app.min.js" is a script, and the dot in
// "v1.2/readme" is not taken for one. The result is empty for an unlisted extension, and otherwise
// points at a string literal, so it stays valid.
std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = Lower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

// Guesses a type from the first 512 bytes: markup first, then fixed signatures, then a scan for
// control bytes. Empty data ends up as plain text.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  // Leading white space is skipped for the markup signatures.
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' ||
                              data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  std::string_view text = data.substr(ws);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                      "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                      "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    size_t n = std::strlen(sig);
    // Both sides are lowered, so tags match in either case. The strict size test makes text[n]
    // valid, and that next character keeps "<B" from matching "<BODY" or "<br>".
    if (text.size() > n && Lower(text.substr(0, n)) == Lower(sig)) {
      char next = text[n];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view sig;
    const char* type;
  };
  // The signature for wasm starts with a NUL, so its length is given by hand. Built from a plain C
  // string it would be empty, and an empty prefix matches everything.
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x1f\x8b\x08", 3), "application/x-gzip"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
  };
  // Matched against data, not text: binary formats must start at the very first byte.
  for (const auto& m : kMagic) {
    if (HasPrefix(data, m.sig)) return m.type;
  }
  // Bytes 4 to 7 of a RIFF file hold its length, which varies, so they are skipped.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
  // the <= 0x08 test and turn UTF-8 text into binary. Tab, line feed, form feed, carriage return
  // and escape are allowed.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPDate(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The _r form fills a local struct; gmtime returns shared storage that another thread could
  // overwrite.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The number of fields tells the three formats apart. The weekday is not checked against the date.
// An empty string has no fields, so an absent header simply gives nullopt.
std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  auto f = Fields(text);
  int day, year;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT" &&
      f[1].size() == 2 && Digits(f[1], &day) && f[3].size() == 4 && Digits(f[3], &year)) {
    return MakeTime(year, MonthIndex(f[2]), day, f[4]);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 && f[1][2] == '-' &&
      f[1][6] == '-' && Digits(f[1].substr(0, 2), &day) && Digits(f[1].substr(7, 2), &year)) {
    // Two-digit years pivot at 70: 94 means 1994, 70 means 1970 and 69 means 2069.
    year += year < 70 ? 2000 : 1900;
    return MakeTime(year, MonthIndex(f[1].substr(3, 3)), day, f[2]);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (f.size() == 5 && f[0].size() == 3 && Digits(f[2], &day) && f[4].size() == 4 &&
      Digits(f[4], &year)) {
    return MakeTime(year, MonthIndex(f[1]), day, f[3]);
  }
  return std::nullopt;
}

// Turns a Range header into clamped start and length pairs. With a size of 1000, "bytes=0-499"
// gives 0 and 500, "bytes=900-" gives 900 and 100, and "bytes=-200" gives 800 and 200. One
// malformed item makes the whole header invalid, whereas an item outside the content is dropped
// and matters only if no other is left.
RangeStatus ParseRange(std::string_view s, uint64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (s.empty()) return RangeStatus::kNone;
  if (!HasPrefix(s, "bytes=")) return RangeStatus::kInvalid;
  bool no_overlap = false;
  std::string_view rest = s.substr(6);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view ra = TrimSpace(rest.substr(0, comma));
    // Empty items between commas are tolerated, so "bytes=" alone yields kNone and a normal full
    // answer.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeStatus::kInvalid;
      std::string_view start = TrimSpace(ra.substr(0, dash));
      std::string_view end = TrimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last n bytes.
        uint64_t n;
        if (!ParseUint(end, &n)) return RangeStatus::kInvalid;
        // Asking for more than there is means the whole content. That leaves n at 0 for "-0" or
        // for empty content, neither of which has a byte to send.
        if (n > size) n = size;
        if (n == 0) {
          no_overlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          out->push_back(r);
        }
      } else {
        uint64_t first;
        if (!ParseUint(start, &first)) return RangeStatus::kInvalid;
        // Also true for any start when size is 0, so the size - 1 below can't wrap around.
        if (first >= size) {
          no_overlap = true;
        } else {
          r.start = first;
          if (end.empty()) {
            r.length = size - first;
          } else {
            uint64_t last;
            // The order is checked before the end is clamped, so "5-2" is invalid while "990-5000"
            // of 1000 bytes becomes 990 to 999.
            if (!ParseUint(end, &last) || first > last) return RangeStatus::kInvalid;
            if (last >= size) last = size - 1;
            // Both ends are inclusive, hence the + 1.
            r.length = last - first + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out->empty()) return no_overlap ? RangeStatus::kNoOverlap : RangeStatus::kNone;
  return RangeStatus::kOk;
}

// Leaves file null, which is how Content knows to use the view. The data is not copied here.
void ServeBytes(Context& c, std::string_view name, std::string_view data,
                std::optional<TimePoint> modtime, const ServeOptions& opts) {
  Content content;
  content.bytes = data;
  content.size = data.size();
  ServeContent(c, name, modtime, content, opts);
}

// Picks a Cache-Control value by name. "no-cache" lets the client store index.html but makes it
// revalidate before each use; hashed names may be kept for 365 days without asking. An empty
// result means that ServeContent sets no such header.
std::string_view ClientCacheControl(std::string_view name) {
  if (name == "index.html") return "no-cache";
  // 7 is the length of "assets/". Files in deeper folders get no value.
  if (!HasPrefix(name, "assets/") || name.find('/', 7) != std::string_view::npos) return {};
  // The bundler's names: the file's own name, "-", a hash of at least 8 letters, digits,
  // "_" or "-", and the extension.
  std::string_view base = name.substr(7);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view stem = base.substr(0, dot);
  // In "app-AbC-12345" the last "-" leaves only 5 characters, so the search moves back to the
  // first one and the hash is "AbC-12345".
  size_t dash = stem.rfind('-');
  // A hash may itself hold "-": look for the last "-" that leaves at least 8 characters.
  while (dash != std::string_view::npos && stem.size() - dash - 1 < 8) {
    // At position 0 the search must stop here: dash - 1 would wrap to the largest size_t, rfind
    // would start from the end again and the loop might never finish.
    dash = dash == 0 ? std::string_view::npos : stem.rfind('-', dash - 1);
  }
  if (dash == std::string_view::npos || dash == 0) return {};
  std::string_view hash = stem.substr(dash + 1);
  bool digit = false;
  for (char ch : hash) {
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && ch != '_' && ch != '-') return {};
    // Despite the name, a capital letter counts too. Only a tail without digits or capitals, as in
    // "my-component", is taken for a plain word.
    digit = digit || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z');
  }
  // A plain word ("pdf-worker") is a name, not a hash.
  if (!digit) return {};
  return "public, max-age=31536000, immutable";
}

// The first item that names gzip, x-gzip or "*" decides; other codings are passed over. An empty
// header means no.
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = Lower(TrimSpace(item.substr(0, semi)));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = TrimSpace(item.substr(semi + 1));
    if (!HasPrefix(Lower(param), "q=")) return true;
    // A weight of 0 (0, 0., 0.0, 0.000) refuses the coding.
    std::string_view q = TrimSpace(param.substr(2));
    // Looks for anything but zeros and dots after the leading 0: "0.5" has a 5 and accepts,
    // "0.000" has nothing and refuses.
    return !(q.size() >= 1 && q[0] == '0' && q.find_first_not_of("0.", 1) == std::string_view::npos);
  }
  return false;
}

// Returns the compressed form, or an empty view when the plain bytes should be sent; ServeContent
// reads an empty gzip option the same way. Results are stored by name alone, so a name must always
// stand for the same data. The view points into the stored entry and depends on it staying there.
std::string_view GzipCache::Get(std::string_view name, std::string_view data) {
  // Held during compression as well, so two threads asking for the same name can't both do the
  // work; calls for other names wait too.
  std::lock_guard lock(mu_);
  if (auto it = done_.find(name); it != done_.end()) return it->second;
  std::string gz;
  std::string_view type = ContentTypeByExtension(name);
  bool text = HasPrefix(type, "text/") || HasPrefix(type, "application/json") ||
              HasPrefix(type, "application/manifest+json") || type == "image/svg+xml" ||
              type == "application/wasm";
  // Other types and data under 1024 bytes leave gz empty, and that outcome is cached as well. A
  // larger result is kept only if it saves enough: 10000 bytes must shrink to 9000 or less.
  if (text && data.size() >= 1024) {
    // Made once per file, so the slowest and tightest level is worth it.
    libdeflate_compressor* z = libdeflate_alloc_compressor(12);
    if (z != nullptr) {
      // The first resize makes room for the worst case, the second cuts to the real length. The
      // compressor returns 0 on failure, which leaves gz empty and so falls back to plain bytes.
      gz.resize(libdeflate_gzip_compress_bound(z, data.size()));
      gz.resize(libdeflate_gzip_compress(z, data.data(), data.size(), gz.data(), gz.size()));
      libdeflate_free_compressor(z);
    }
    // Too little gain is not worth the client's work of unpacking.
    if (gz.size() > data.size() / 10 * 9) gz.clear();
    // The buffer was sized for the worst case, and the entry stays in the map, so the spare memory
    // is given back.
    gz.shrink_to_fit();
  }
  return done_.emplace(std::string(name), std::move(gz)).first->second;
}

// Passes no ServeOptions, so files served this way get neither gzip nor a Cache-Control header
// from here. The size comes from the caller and is the basis for ranges and the streamed length.
void ServeOpenFile(Context& c, std::string_view name, std::shared_ptr<const File> file,
                   uint64_t size, std::optional<TimePoint> modtime) {
  Content content;
  content.file = std::move(file);
  content.size = size;
  ServeContent(c, name, modtime, content);
}

// Returns false without touching the response if the path can't be opened or isn't a regular file,
// leaving the answer to the caller. True means that a response was set, which may also be a 304,
// 412 or 416.
bool ServeFile(Context& c, const std::string& path) {
  // The system would open the path only up to a NUL, while the type comes from all of it.
  if (path.find('\0') != std::string::npos) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto file = std::make_shared<const File>(fd);
  struct stat st {};
  // Asks about the descriptor rather than the path, so size and time belong to the file that was
  // opened even if the path is replaced meanwhile. A directory can be opened read-only too, hence
  // the check for a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto modtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  ServeOpenFile(c, path, std::move(file), static_cast<uint64_t>(st.st_size), modtime);
  return true;
}

}  // namespace tamrel::http
