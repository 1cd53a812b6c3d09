/*
 * Sends HTTP requests through libcurl, with a new easy handle for each request of a redirect
 * chain, and follows redirects itself. Run sets up the handle, the callbacks collect status,
 * headers and body in a Transfer, and Run then turns that into a Response, an exception or the
 * next request of the chain. Exceptions from the caller's reader or sink are parked in the
 * Transfer and raised once curl has returned, because they must not unwind through C code.
 * Multipart gathers a form as a list of segments, which Encode joins into one string and Reader
 * hands out piece by piece.
 */
#include "platform/httpclient/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <random>

#include "platform/base/outside_wait.hpp"

namespace tamrel::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// Folds only ASCII letters, so header names compare the same under whatever locale is set.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line ends are cut at the back as well, because curl passes header lines with their CR LF.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Both the Client constructor and RedactURL come through here, since either may be the first use
// of curl; the flag makes the set-up run once across threads.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host of an absolute address, lower case, without port; empty when unparsable.
std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out(host);
  // The text belongs to curl and is copied before it is given back.
  curl_free(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether credentials meant for `initial` may go to `target`: the same host or one of
// its subdomains.
bool SameOrSubdomain(const std::string& target, const std::string& initial) {
  // With "shop.test" as the first host, "api.shop.test" matches because a dot stands before the
  // suffix, while "myshop.test" does not. The rule goes one way: a parent domain of the first host
  // is refused.
  if (target == initial) return true;
  return target.size() > initial.size() &&
         target.compare(target.size() - initial.size(), initial.size(), initial) == 0 &&
         target[target.size() - initial.size() - 1] == '.';
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one transfer (one request of a chain).
struct Transfer {
  // Request side.
  const BodyReader* reader = nullptr;
  std::exception_ptr reader_error;
  // Reply side.
  int status = 0;
  Headers headers;
  bool headers_done = false;
  bool will_follow = false;  // the body of a redirect that is followed is discarded
  bool can_follow = false;   // decided per reply, see HeaderDone
  // False when the body comes from a reader, which has been used up once the request is sent.
  bool replayable = true;
  std::string* body = nullptr;
  const BodySink* sink = nullptr;
  // 0 means no limit; Run leaves it at 0 when a sink takes the body.
  int64_t limit = 0;
  int64_t received = 0;
  bool too_large = false;
  // Set when the sink asked to stop. Run reports that as a truncated reply, not as an error.
  bool sink_stopped = false;
  std::exception_ptr sink_error;
  bool follow_enabled = true;

  // Decides once per reply whether its body is thrown away and the redirect followed. 307 and 308
  // require the same body to be sent again, so with a body that cannot be replayed the redirect
  // itself is returned to the caller.
  void HeaderDone() {
    headers_done = true;
    bool has_location = FindHeader(headers, "Location").has_value();
    will_follow = follow_enabled && IsRedirect(status) && has_location &&
                  !((status == 307 || status == 308) && !replayable);
  }
};

// Curl calls this with one complete header line at a time and takes a return value other than the
// full length as a failure, so lines that are skipped still return it.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply (after an interim 1xx reply): start over.
    t->headers.clear();
    t->headers_done = false;
    size_t sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8 and the three characters after it are the
    // status. "HTTP/2 200", which has no reason text, reads the same way.
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view trimmed = TrimOWS(line);
  if (trimmed.empty()) {
    // A blank line ends a header block. After an interim 1xx block another status line follows, so
    // the decision waits for the final one.
    if (t->status >= 200 || t->status == 0) t->HeaderDone();
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->headers.push_back(Header{std::string(TrimOWS(trimmed.substr(0, colon))),
                                std::string(TrimOWS(trimmed.substr(colon + 1)))});
  }
  return size * n;
}

// Returning less than `len` makes curl stop with a write error; the flag or exception stored just
// before tells Run which of the three causes it was.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->headers_done) t->HeaderDone();
  // Claims the bytes as handled, so that the transfer ends normally while the body of a followed
  // redirect reaches neither the sink nor the result.
  if (t->will_follow) return len;
  if (t->sink != nullptr) {
    try {
      if (!(*t->sink)(std::string_view(data, len))) {
        t->sink_stopped = true;
        return 0;
      }
    } catch (...) {
      t->sink_error = std::current_exception();
      return 0;
    }
    return len;
  }
  // Counts before appending, so the kept body stays within the limit. With a limit of 10 and 8
  // bytes held, a piece of 5 makes 13 and is refused whole.
  t->received += static_cast<int64_t>(len);
  if (t->limit > 0 && t->received > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body->append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return (*t->reader)(buf, size * n);
  } catch (...) {
    t->reader_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// A line break in a name or value would start another header line, and a NUL would cut off the C
// string handed to curl.
void CheckHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') {
      throw Error("http request header contains a line break or NUL");
    }
  }
}

// Makes 60 hex digits from 30 random bytes, high half first: 0xA7 gives "a7". The length makes it
// practically impossible for the boundary to turn up inside a part.
std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// A quoted-string value of a Content-Disposition parameter.
std::string EscapeParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Quotes and backslashes are escaped so that the value cannot end early; line breaks become
    // percent codes so that it stays on its header line.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Returns a copy of the first match when a name occurs more than once.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string RedactURL(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  std::string text(url);
  // Schemes curl cannot transfer are let through here, since the address is only being cleaned for
  // display.
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) == CURLUE_OK) {
      std::string s(out);
      curl_free(out);
      return s;
    }
  }
  // Not an address curl understands: drop whatever could be a query or credentials.
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    size_t scheme = s.find("://");
    s = s.substr(at + 1);
    if (scheme != std::string_view::npos && scheme < at) {
      return std::string(url.substr(0, scheme + 3)) + std::string(s);
    }
  }
  return std::string(s);
}

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

Response Client::Do(const Ctx& ctx, const Request& request) const {
  return Run(ctx, request, nullptr);
}

Response Client::Do(const Ctx& ctx, const Request& request, const BodySink& sink) const {
  return Run(ctx, request, &sink);
}

Response Client::Run(const Ctx& ctx, const Request& original, const BodySink* sink) const {
  // The deadline is fixed once, before the loop, so the timeout covers the whole redirect chain
  // and not each request in it.
  Clock::time_point deadline = ctx.deadline;
  if (options_.timeout.count() > 0) deadline = std::min(deadline, Clock::now() + options_.timeout);

  // A copy, because redirects rewrite its method, address, headers and body.
  Request req = original;
  for (const Header& h : req.headers) {
    CheckHeaderText(h.name);
    CheckHeaderText(h.value);
    // Curl takes each header as one line, in which a colon inside the name would move the point
    // where the value starts.
    if (h.name.empty() || h.name.find(':') != std::string::npos) {
      throw Error(fmt::format("http request header name {} is invalid", h.name));
    }
  }
  // Later hops are compared with this first host, not with the hop before them.
  const std::string initial_host = HostOf(req.url);
  int requests_made = 0;
  int redirects = 0;

  while (true) {
    // This text goes into error messages, hence the redacted address.
    const std::string where = fmt::format("{} {}", req.method, RedactURL(req.url));
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (deadline != Clock::time_point::max() && remaining.count() <= 0) {
      throw Error(kErrTimeout, where + ": timed out before the request was sent");
    }

    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) throw Error(kErrTransport, where + ": cannot create a transfer");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl must not follow by itself, or the redirect check, the redirect limit and the removal of
    // credentials below would be bypassed.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!options_.user_agent.empty()) {
      curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    if (deadline != Clock::time_point::max()) {
      // Curl reads 0 as no time limit, so at least 1 ms is passed.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));
    }
    auto connect = options_.connect_timeout;
    if (deadline != Clock::time_point::max()) connect = std::min(connect, remaining);
    if (connect.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, connect.count())));
    }

    Transfer t;
    t.follow_enabled = options_.redirects.follow;
    t.replayable = !req.body_reader;
    Response resp;
    t.body = &resp.body;
    t.sink = sink;
    t.limit = sink == nullptr ? options_.max_body_bytes : 0;
    if (sink == nullptr && options_.max_body_bytes > 0) {
      // Lets curl refuse a reply by its announced length before the body arrives; OnWrite catches
      // a body that gives no length or grows past the limit.
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    // Method and body.
    const bool has_body = req.body_reader || !req.body.empty() || req.method == "POST" ||
                          req.method == "PUT" || req.method == "PATCH";
    // HEAD comes first because its reply has headers only; curl would otherwise wait for a body. A
    // body set on the request is not sent.
    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (req.body_reader) {
        t.reader = &req.body_reader;
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
      } else {
        // Curl keeps this pointer instead of copying, so `req.body` must stay unchanged until the
        // transfer is over. The explicit size below lets the body hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
      // The POST mode above is what sends a body; for other methods just the name on the request
      // line is replaced.
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Headers: the caller's, and never a 100-continue wait or curl's form content type.
    std::unique_ptr<curl_slist, CurlDeleter> list;
    // Appending returns the head of the extended list, or null with the old list intact. The old
    // pointer is released before the reset because the new list contains the old one, which would
    // otherwise be freed with it.
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) throw Error(kErrTransport, where + ": out of memory");
      list.release();
      list.reset(next);
    };
    bool has_type = false;
    for (const Header& hd : req.headers) {
      if (EqualFold(hd.name, "Content-Type")) has_type = true;
      // Curl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
      // header.
      add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    add("Expect:");
    if (has_body && !has_type) add("Content-Type:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    // The call waits on the peer; its callbacks only fill buffers and files.
    CURLcode rc;
    {
      OutsideWait wait;
      rc = curl_easy_perform(c);
    }
    ++requests_made;
    // The stored exceptions are looked at before `rc`, which would say no more than that a
    // callback stopped the transfer.
    if (t.reader_error) {
      try {
        std::rethrow_exception(t.reader_error);
      } catch (const Error& e) {
        throw Error::Wrap(where + ": reading the request body", e);
      } catch (const std::exception& e) {
        throw Error::Wrap(where + ": reading the request body", e);
      }
    }
    // Goes on unchanged, so the caller catches the very exception its sink threw, unlike the
    // reader's, which is wrapped.
    if (t.sink_error) std::rethrow_exception(t.sink_error);
    // A write error after the sink asked to stop is the expected end and counts as success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.sink_stopped)) {
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        throw Error(kErrBodyTooLarge, fmt::format("{}: reply body exceeds {} bytes", where,
                                                  options_.max_body_bytes));
      }
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) throw Error(kErrTimeout, where + ": timed out: " + detail);
      throw Error(kErrTransport, where + ": " + detail);
    }
    // Covers a reply that ended without a final blank line or body byte being seen. It must run
    // before the headers are moved out below, as it searches them.
    if (!t.headers_done) t.HeaderDone();
    resp.status = t.status;
    resp.headers = std::move(t.headers);
    resp.truncated = t.sink_stopped;
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    resp.url = effective != nullptr ? effective : req.url;

    if (!t.will_follow) return resp;
    char* target_c = nullptr;
    // Curl gives the new address already resolved against the current one, so a relative Location
    // works too.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target_c);
    if (target_c == nullptr) return resp;  // a Location curl cannot resolve
    std::string target(target_c);
    // Counts redirects already followed: with a maximum of 3, the fourth throws.
    if (redirects >= options_.redirects.max_redirects) {
      throw Error(kErrTooManyRedirects,
                  fmt::format("{}: stopped after {} redirects", where, redirects));
    }
    // The result is not used, so the callback stops the chain by throwing. At the first redirect
    // it is told that 1 request was made.
    if (options_.redirects.check) options_.redirects.check(target, requests_made);
    ++redirects;

    // These three go on without a body and, except for HEAD, as GET, so the headers describing the
    // body are dropped too. 307 and 308 keep the method, headers and body.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.body_reader = nullptr;
      req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                       [](const Header& hd) {
                                         return EqualFold(hd.name, "Content-Type") ||
                                                EqualFold(hd.name, "Content-Length");
                                       }),
                        req.headers.end());
    }
    // Credentials are erased from the request carried through the loop, so they stay gone even if
    // a later redirect leads back to the first host.
    if (!SameOrSubdomain(HostOf(target), initial_host)) {
      req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                       [](const Header& hd) {
                                         return EqualFold(hd.name, "Authorization") ||
                                                EqualFold(hd.name, "Cookie") ||
                                                EqualFold(hd.name, "Cookie2") ||
                                                EqualFold(hd.name, "Www-Authenticate");
                                       }),
                        req.headers.end());
    }
    req.url = std::move(target);
  }
}

// ---------------------------------------------------------------------------------

Multipart::Multipart() : Multipart(RandomBoundary()) {}

Multipart::Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

// Opens a part. The CR LF before a boundary belongs to the boundary and not to the content before
// it, so the first part goes without one; the empty line at the end separates the part's headers
// from its content.
void Multipart::Start(std::string_view disposition, std::string_view content_type) {
  std::string head = segments_.empty() ? "" : "\r\n";
  head += "--" + boundary_ + "\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "\r\n";
  segments_.push_back(Segment{std::move(head), nullptr});
}

void Multipart::AddField(std::string_view name, std::string_view value) {
  Start(fmt::format("form-data; name=\"{}\"", EscapeParam(name)), "");
  segments_.back().bytes.append(value);
}

void Multipart::AddFile(std::string_view field, std::string_view filename,
                        std::string_view content_type, std::string data) {
  Start(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", EscapeParam(field),
                    EscapeParam(filename)),
        content_type.empty() ? "application/octet-stream" : content_type);
  segments_.back().bytes.append(data);
}

void Multipart::AddFileStream(std::string_view field, std::string_view filename,
                              std::string_view content_type, BodyReader reader) {
  Start(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", EscapeParam(field),
                    EscapeParam(filename)),
        content_type.empty() ? "application/octet-stream" : content_type);
  // The part's headers stay in the segment made by Start and the content gets one of its own, so
  // that the reader is first called after the headers have gone out.
  segments_.push_back(Segment{"", std::move(reader)});
}

std::string Multipart::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

// Leaves the parts in place, so it can be called again. With no parts the result is the closing
// boundary alone.
std::string Multipart::Encode() const {
  std::string out;
  for (const Segment& s : segments_) {
    if (s.reader) throw Error("multipart body has a streamed part; use Reader()");
    out += s.bytes;
  }
  out += (segments_.empty() ? "" : "\r\n") + ("--" + boundary_ + "--\r\n");
  return out;
}

// Takes the segments out of this object, which is left empty. The position lives in shared state,
// so copies of the returned function go on from one another instead of starting over, and the
// function does not need the Multipart any more.
BodyReader Multipart::Reader() {
  struct State {
    std::vector<Segment> segments;
    size_t index = 0;
    size_t pos = 0;
  };
  auto st = std::make_shared<State>();
  st->segments = std::move(segments_);
  segments_.clear();
  st->segments.push_back(
      Segment{(st->segments.empty() ? "" : "\r\n") + ("--" + boundary_ + "--\r\n"), nullptr});
  return [st](char* buf, size_t size) -> size_t {
    while (st->index < st->segments.size()) {
      Segment& s = st->segments[st->index];
      if (s.reader) {
        // 0 from a part's reader ends that part alone; the loop then moves on, since returning 0
        // here would end the whole body.
        size_t n = s.reader(buf, size);
        if (n > 0) return n;
      } else if (st->pos < s.bytes.size()) {
        // A segment larger than the buffer goes out over several calls: 10 bytes through a buffer
        // of 4 give 4, 4 and 2.
        size_t n = std::min(size, s.bytes.size() - st->pos);
        std::copy_n(s.bytes.data() + st->pos, n, buf);
        st->pos += n;
        return n;
      }
      ++st->index;
      st->pos = 0;
    }
    return 0;
  };
}

}  // namespace tamrel::httpclient
