#pragma once
// Outgoing HTTP over libcurl: one request, its reply status, headers and body. Every
// call has a time-out (the client's, shortened by the caller's deadline) and a byte limit
// on the reply body it keeps. Only http and https addresses are used. An HTTP error
// status is a reply, not an error: callers judge the status themselves.
//
// Redirects are followed by this layer, not by libcurl, so that a caller can check
// every target: 301, 302 and 303 continue as GET without the body (HEAD stays HEAD),
// 307 and 308 repeat the method and the body (a streamed body cannot be repeated, so
// that reply is returned as it is). Authorization and Cookie headers are not sent on
// to another host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"

namespace tamrel::httpclient {

// The time-out (client's or caller's deadline) ran out.
inline const ErrorKind kErrTimeout{"http request timed out"};
// The reply body is larger than the limit.
inline const ErrorKind kErrBodyTooLarge{"http reply body exceeds the limit"};
// The chain of redirects is longer than the client allows.
inline const ErrorKind kErrTooManyRedirects{"too many redirects"};
// The request could not be made or the reply not read (bad address, refused
// connection, TLS failure, ...).
inline const ErrorKind kErrTransport{"http transport failure"};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to case).
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// Fills up to `size` bytes of `buf` and returns how many; 0 ends the body. An exception
// thrown here aborts the request and reaches the caller of Do.
using BodyReader = std::function<size_t(char* buf, size_t size)>;
// Receives the reply body piece by piece; returning false stops reading (the reply is
// then returned with `truncated` set, which is not an error).
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};
  // When set, the body is streamed from here instead of `body`, with `content_length`
  // announced, or in chunks when that is negative.
  BodyReader body_reader{};
  int64_t content_length = -1;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when a sink received the body
  std::string url;   // the address that answered (after redirects)
  bool truncated = false;

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

struct RedirectPolicy {
  // False: a redirect reply is returned as it is.
  bool follow = true;
  // Redirects followed at most; one more fails with kErrTooManyRedirects.
  int max_redirects = 10;
  // Called before a redirect is followed, with the absolute target and the number of
  // requests made so far. Throw to refuse: the exception reaches the caller of Do.
  std::function<void(const std::string& url, int requests_made)> check{};
};

struct Options {
  // For the whole exchange, redirects and body included; 0 = only the caller's deadline.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Limit of the body kept in Response::body; <= 0 = no limit (sinks have none).
  int64_t max_body_bytes = int64_t{16} << 20;
  RedirectPolicy redirects{};
  std::string user_agent = "tamrel";
  // Certificates (PEM) trusted for https instead of the system's; empty = the system's.
  // Peer and host checks stay on either way.
  std::string ca_file{};
};

class Client {
 public:
  explicit Client(Options options = {});

  // Sends the request and reads the whole reply body into Response::body.
  Response Do(const Ctx& ctx, const Request& request) const;
  // Same, with the body of the final reply handed to `sink`.
  Response Do(const Ctx& ctx, const Request& request, const BodySink& sink) const;

  const Options& options() const { return options_; }

 private:
  Response Run(const Ctx& ctx, const Request& request, const BodySink* sink) const;
  Options options_;
};

// The address without user information, query and fragment, for messages and logs
// (those parts often carry credentials or tokens).
std::string RedactURL(std::string_view url);

// A multipart/form-data body. Parts are kept in order; file parts may be streamed.
class Multipart {
 public:
  // With a random boundary.
  Multipart();
  explicit Multipart(std::string boundary);

  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view field, std::string_view filename, std::string_view content_type,
               std::string data);
  // The content is read from `reader` while the body is sent (once).
  void AddFileStream(std::string_view field, std::string_view filename,
                     std::string_view content_type, BodyReader reader);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string ContentType() const;
  // The whole body; throws tamrel::Error when a part is streamed.
  std::string Encode() const;
  // Produces the body piece by piece, for Request::body_reader. Call once.
  BodyReader Reader();

 private:
  struct Segment {
    std::string bytes;
    BodyReader reader;
  };
  void Start(std::string_view disposition, std::string_view content_type);
  std::string boundary_;
  std::vector<Segment> segments_;
};

}  // namespace tamrel::httpclient
