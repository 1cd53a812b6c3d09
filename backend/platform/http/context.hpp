#pragma once
// One HTTP request on its way through the router: what was received, the reply being
// built, the chain of steps, a per-request key-value store and the request's Ctx.
// No transport types appear here; the server fills a Request and sends the Response.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/http/body.hpp"
#include "platform/http/headers.hpp"

namespace tamrel::http {

class Context;
class Router;

// Thrown by Context::BodyText when the body passed the route's byte limit.
inline const ErrorKind kErrBodyTooLarge{"http: request body too large"};

// One step of a chain: middleware, gate or operation. A step either calls Next() (the rest
// of the chain runs inside it, and it resumes afterwards), aborts (nothing behind it runs),
// or just returns (the chain goes on with the following step).
using HandlerFunc = std::function<void(Context&)>;
using HeaderCheck = std::function<bool(const Headers&)>;
struct Step {
  Step() = default;
  Step(std::string name, HandlerFunc fn, HeaderCheck refuses_on_headers = {})
      : name(std::move(name)), fn(std::move(fn)), refuses_on_headers(std::move(refuses_on_headers)) {}

  std::string name;  // shown by route listings ("RequestLogger", "UserHandler.List")
  HandlerFunc fn;
  // For gates: true when the step would refuse a request with these headers whatever
  // its body. The transport asks before reading a large body, so that a request the gate
  // turns away never has its body read (quick, no blocking: it runs on an I/O thread).
  HeaderCheck refuses_on_headers;
};

// What the transport received.
struct Request {
  std::string method;
  std::string target;      // the request target as sent ("/a%20b?x=1")
  unsigned version = 11;   // 10 or 11
  Headers headers;
  std::string remote_ip;   // the peer's address in its standard text form ("" if not IP)
  uint16_t remote_port = 0;
  Body body;
  // The route's byte limit was passed: declared by Content-Length (nothing was read) or
  // while reading (the body holds what came before the limit).
  bool body_too_large = false;
  std::optional<uint64_t> content_length;
};

// The reply. `stream`, when set, is sent instead of `body`.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::unique_ptr<BodySource> stream;
};

// Thrown by a streamed reply's writes once its client has gone, or has taken nothing for
// the transport's idle time-out.
inline const ErrorKind kErrClientGone{"http: client went away"};

// How a streamed reply ended on its connection, once it has.
struct StreamEnd {
  // Why the server cut it off: "rate" (its client took less than the minimum rate),
  // "idle" (it took nothing for the idle time-out), "evicted" (its connection made room at
  // the connection cap), "session" (its user's session ended meanwhile, see
  // Context::SetStreamCheck), "shutdown" (still going at the shutdown's deadline). Empty
  // when it went out whole, when its client went away on its own and when its producer
  // failed.
  std::string_view cut;
  // Of the reply (header, body and chunk framing), what was written to the connection.
  uint64_t sent_bytes = 0;
};

// The transport's end of a reply whose body is written while it is produced.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The first call sends the status line and the headers of `head`; every call sends
  // `bytes`. Waits while the client is behind; throws Error(kErrClientGone).
  virtual void Send(const Response& head, std::string_view bytes) = 0;
  // A streamed reply gathers its pieces in memory up to this many bytes; one that ends
  // within them is sent as a plain reply and never needs a place (Reserve).
  virtual uint64_t HeldBytes() const { return 0; }
  // Asked once before the first piece is sent: false when no place for another streamed
  // reply of `user` came free in time, or its session ended meanwhile (SessionEnded;
  // nothing has gone out then). A transport that limits no streams always has one; asked
  // again after a true answer, it gives true.
  virtual bool Reserve(uint64_t user) { return true; }
  // True once the request's wait for a place has run out (it counts from the request's
  // arrival): a reply still gathered must take a place at once then, or be refused.
  virtual bool Overdue() const { return false; }
  // From the moment the reply needs a place until it has ended on its connection, the
  // transport asks `check` on a timer of its own, on another thread: once it answers false
  // (the session ended), a reply going out is cut off (told as "session", and the
  // producer's next Send throws Error(kErrClientGone)), and one waiting for a place is
  // refused at once (Reserve, SessionEnded).
  virtual void WatchSession(std::function<bool()> check) {}
  virtual bool SessionEnded() const { return false; }
  // Calls `fn` once, when the reply has ended on its connection: at once when it already
  // has, else later on another thread.
  virtual void WhenEnded(std::function<void(const StreamEnd&)> fn) { fn(StreamEnd{}); }
};

// What a server serves. BodyLimit is asked on an I/O thread once the header is read, so it
// must be quick and must not block; Serve runs on a worker thread.
class Handler {
 public:
  virtual ~Handler() = default;
  // The byte limit for the body of a request to `path` (decoded), none for no limit.
  virtual std::optional<uint64_t> BodyLimit(std::string_view method, std::string_view path) const {
    return std::nullopt;
  }
  // True when the request would be refused on its headers alone (a missing token, say).
  // Asked on an I/O thread before a large body is read; the request is then served with
  // its body unread (and marked too large), and the connection closes after the reply.
  virtual bool RefusesOnHeaders(std::string_view method, std::string_view path,
                                const Headers& headers) const {
    return false;
  }
  virtual void Serve(Context& c) const = 0;
  // Answers a request that waited for a worker until its deadline, instead of serving it.
  virtual void ServeBusy(Context& c) const;
  // Answers a request whose session ended while it waited for a worker, instead of
  // serving it.
  virtual void ServeEnded(Context& c) const;
};

// Splits a request target into its raw path, decoded path and raw query. False for a
// target that is no origin-form, absolute-form or "*" target, or holds a bad %-escape.
bool SplitTarget(std::string_view target, std::string* raw_path, std::string* path,
                 std::string* raw_query);
// Decodes %XX escapes (and '+' as a space when `plus_is_space`); false on a bad escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string* out);

class Context {
 public:
  // Throws tamrel::Error when the target cannot be split (the transport checks first).
  explicit Context(Request req);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const std::string& method() const { return req_.method; }
  const std::string& target() const { return req_.target; }
  // The decoded URL path, without the query.
  const std::string& path() const { return path_; }
  const std::string& raw_path() const { return raw_path_; }
  const std::string& raw_query() const { return raw_query_; }
  // The first value of a query parameter, "" when absent.
  std::string_view Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string_view> QueryValues(std::string_view key) const;
  // The parameters of the raw query (its non-empty "&"-separated parts, also those the
  // parsing drops), counted without parsing it.
  size_t QueryParamCount() const;
  const Headers& headers() const { return req_.headers; }
  std::string_view Header(std::string_view name) const { return req_.headers.Get(name); }
  // A path parameter of the matched route, "" when absent.
  std::string_view Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }
  // The full pattern of the matched route ("/api/v1/users/:id"), "" when none matched.
  const std::string& route() const { return route_; }
  const std::string& remote_ip() const { return req_.remote_ip; }
  uint16_t remote_port() const { return req_.remote_port; }
  // The client's address through the router's trusted proxies.
  std::string ClientIP() const;
  unsigned version() const { return req_.version; }

  // ---- request body
  const Body& body() const { return req_.body; }
  bool body_too_large() const { return req_.body_too_large; }
  std::optional<uint64_t> content_length() const { return req_.content_length; }
  // The whole body as text; throws Error(kErrBodyTooLarge) when the limit was passed.
  std::string BodyText() const;

  // ---- reply
  Response& response() { return res_; }
  const Response& response() const { return res_; }
  int status() const { return res_.status; }
  void SetStatus(int status) { res_.status = status; written_ = true; }
  void SetHeader(std::string_view name, std::string_view value) { res_.headers.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { res_.headers.Add(name, value); }
  // Status and bytes with a content type (left unset when `content_type` is empty).
  void Data(int status, std::string_view content_type, std::string body);
  // Status and already encoded JSON, as "application/json; charset=utf-8".
  void JSON(int status, std::string encoded);
  // Status and text, as "text/plain; charset=utf-8".
  void Text(int status, std::string text);
  // Status and a streamed body of known length.
  void Stream(int status, std::string_view content_type, std::unique_ptr<BodySource> source);
  // True once a status or a body has been written.
  bool written() const { return written_; }

  // A reply too long to hold whole: BeginStream sets its status and content type, the
  // body is handed on in pieces by StreamWrite and ended by EndStream. Until the first
  // piece goes out the reply can still be replaced (CancelStream, then any other
  // reply); a reply that EndStream ends before any piece went out is sent as a plain
  // one. Once pieces went out, the status and the headers are fixed, the other reply
  // functions change nothing, and a reply not ended by EndStream is cut off.
  void BeginStream(int status, std::string_view content_type);
  // Waits while the client is behind; throws Error(kErrClientGone). The pieces are held
  // back while they fit in what the transport holds (StreamSink::HeldBytes); the first
  // one that does not needs a place for the stream, and without one in time this throws
  // Error(kErrStreamsBusy) with nothing sent (CancelStream still works).
  void StreamWrite(std::string_view bytes);
  void EndStream(std::string_view last);
  // False when pieces went out already.
  bool CancelStream();
  bool stream_sent() const { return stream_sent_; }
  bool stream_ended() const { return stream_ended_; }
  // Calls `fn` once the reply has ended on its connection (see StreamEnd): for a streamed
  // reply whose pieces went out that may be after the handler returned, on another thread;
  // for any other reply at once.
  void WhenStreamEnds(std::function<void(const StreamEnd&)> fn);
  // The session check of a streamed reply: false when the session the request was let in
  // under has ended since (its user disabled or deleted, its password changed). `make` is
  // called once, on the request's thread, when the reply first needs a place; the check it
  // gives is then asked on the transport's timer (see StreamSink::WatchSession), at most
  // kStreamCheckEvery apart, on another thread and perhaps after the handler returned, so
  // it must hold what it needs itself (never the Context).
  void SetStreamCheck(std::function<std::function<bool()>()> make) { stream_check_ = std::move(make); }
  static constexpr auto kStreamCheckEvery = std::chrono::milliseconds(500);
  // What the transport's checkpoint (Ctx::Checkpoint) does for the reply: a streamed reply
  // still gathered once its wait for a place ran out (StreamSink::Overdue) takes a place
  // now, or this throws Error(kErrStreamsBusy) (Error(kErrSessionEnded) once its session
  // ended) with nothing sent.
  void Checkpoint();
  // For the transport: where the pieces go. Without a sink they gather in the body.
  void SetStreamSink(StreamSink* sink) { sink_ = sink; }
  // Forgets the body and the headers that describe it, keeping the others.
  void ResetBody();

  // ---- chain
  void Next();
  void Abort();
  void AbortWithStatus(int status);
  bool aborted() const;

  // ---- per-request store
  void Set(std::string key, std::any value) { store_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // The request's identity and trace id, filled by middleware and gates.
  Ctx& ctx() { return ctx_; }
  const Ctx& ctx() const { return ctx_; }

 private:
  friend class Router;

  Request req_;
  std::string raw_path_, path_, raw_query_;
  mutable std::optional<std::multimap<std::string, std::string, std::less<>>> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string route_;
  Response res_;
  bool written_ = false;
  StreamSink* sink_ = nullptr;
  bool streaming_ = false;
  bool stream_sent_ = false;
  bool stream_ended_ = false;
  std::function<std::function<bool()>()> stream_check_;
  bool session_watched_ = false;
  std::map<std::string, std::any, std::less<>> store_;
  Ctx ctx_;

  const Router* router_ = nullptr;
  const std::vector<Step>* chain_a_ = nullptr;  // the router's global steps
  const std::vector<Step>* chain_b_ = nullptr;  // the route's (or the unmatched handler's) steps
  size_t index_ = static_cast<size_t>(-1);

  const std::multimap<std::string, std::string, std::less<>>& query() const;
  // Takes a place for the streamed reply and sends what was held back; throws as
  // StreamWrite does without one.
  void BeginSending();
};

}  // namespace tamrel::http
