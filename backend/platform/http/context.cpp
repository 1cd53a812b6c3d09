/*
 * Holds the state of one request while its handler chain runs: the target split and decoded, the
 * query parsed on first use, and the reply being built. A streamed reply is first gathered in the
 * response body and goes to the sink only when it outgrows what may be held or has waited too
 * long. stream_sent_ marks that point: before it the reply can be replaced, cancelled or refused
 * with an error, after it the calls that would change the reply do nothing.
 */
#include "platform/http/context.hpp"

#include "platform/http/router.hpp"
#include "platform/http/stream.hpp"

namespace tamrel::http {

void Handler::ServeBusy(Context& c) const { c.Text(429, "429 Too Many Requests\n"); }

void Handler::ServeEnded(Context& c) const { c.Text(401, "401 Unauthorized\n"); }

namespace {

// Far above a real chain length, yet far enough below the maximum that the increments in Next
// after an abort do not wrap back to a valid step.
constexpr size_t kAbortIndex = static_cast<size_t>(-1) / 2;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// On false, out may hold the part decoded so far.
bool Unescape(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: in "a%4" i is 1 and i + 2 equals the size, so it is refused.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool SplitTarget(std::string_view target, std::string* raw_path, std::string* path,
                 std::string* raw_query) {
  raw_query->clear();
  if (target == "*") {
    *raw_path = "*";
    *path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (size_t i = 0; i < scheme_end; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest.remove_prefix(scheme_end + 3);
    // Whichever comes first ends the authority, as a "/" may also stand inside the query.
    size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else if (rest[slash] == '?') {
      std::string tmp = "/" + std::string(rest.substr(slash));
      return SplitTarget(tmp, raw_path, path, raw_query);
    } else {
      rest.remove_prefix(slash);
    }
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) *raw_query = std::string(rest.substr(q + 1));
  *raw_path = std::string(p);
  // Decoding comes after the split at "?", so an escaped "%3F" stays part of the path. A "+" in a
  // path is an ordinary character.
  return Unescape(p, false, path);
}

Context::Context(Request req) : req_(std::move(req)) {
  if (!SplitTarget(req_.target, &raw_path_, &path_, &raw_query_)) {
    throw Error("http: malformed request target");
  }
}

// Parses once and keeps the result, so the views handed out by Query and QueryValues point into
// storage that lasts as long as the context's cache.
const std::multimap<std::string, std::string, std::less<>>& Context::query() const {
  if (query_) return *query_;
  query_.emplace();
  std::string_view q = raw_query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A pair holding ';' is dropped, as is one with a bad escape.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without "=" is kept as a key with an empty value.
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, &key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, &value)) continue;
    query_->emplace(std::move(key), std::move(value));
  }
  return *query_;
}

// Counts non-empty pairs in the raw text without decoding, so it includes pairs that query()
// drops: "a=1&&b;c" counts 2, while query() holds one.
size_t Context::QueryParamCount() const {
  size_t n = 0;
  std::string_view q = raw_query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    if (amp != 0) ++n;
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return n;
}

std::string_view Context::Query(std::string_view key) const {
  const auto& q = query();
  auto it = q.find(key);
  return it == q.end() ? std::string_view() : std::string_view(it->second);
}

bool Context::HasQuery(std::string_view key) const { return query().count(key) > 0; }

std::vector<std::string_view> Context::QueryValues(std::string_view key) const {
  std::vector<std::string_view> out;
  // Equal keys in a multimap keep their insertion order, so the values come out as they stood in
  // the query.
  auto [lo, hi] = query().equal_range(key);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.first == name) return p.second;
  }
  return {};
}

std::string Context::ClientIP() const {
  if (router_ != nullptr) return router_->ClientIP(*this);
  // Without a router no proxy is trusted, so this is the peer's own address.
  return ClientAddress(req_.remote_ip, req_.headers, {});
}

std::string Context::BodyText() const {
  if (req_.body_too_large) throw Error(kErrBodyTooLarge);
  return req_.body.ReadAll();
}

// Replaces a reply set earlier, including a source left by Stream. An empty content type leaves
// the header as it was.
void Context::Data(int status, std::string_view content_type, std::string body) {
  if (stream_sent_) return;
  streaming_ = false;
  res_.status = status;
  if (!content_type.empty()) res_.headers.Set("Content-Type", content_type);
  res_.body = std::move(body);
  res_.stream.reset();
  written_ = true;
}

void Context::JSON(int status, std::string encoded) {
  Data(status, "application/json; charset=utf-8", std::move(encoded));
}

void Context::Text(int status, std::string text) {
  Data(status, "text/plain; charset=utf-8", std::move(text));
}

void Context::Stream(int status, std::string_view content_type,
                     std::unique_ptr<BodySource> source) {
  if (stream_sent_) return;
  streaming_ = false;
  res_.status = status;
  if (!content_type.empty()) res_.headers.Set("Content-Type", content_type);
  res_.body.clear();
  res_.stream = std::move(source);
  written_ = true;
}

void Context::BeginStream(int status, std::string_view content_type) {
  Data(status, content_type, {});
  // Data has just cleared streaming_, so it is set afterwards, and not at all when an earlier
  // stream is already going out.
  if (!stream_sent_) streaming_ = true;
}

void Context::StreamWrite(std::string_view bytes) {
  if (!streaming_ || bytes.empty()) return;
  // Without a sink the whole stream is gathered and becomes an ordinary body.
  if (sink_ == nullptr) {
    res_.body.append(bytes);
    return;
  }
  if (!stream_sent_) {
    // A reply still gathered when its session ended is refused before any of it goes out.
    if (sink_->SessionEnded()) throw Error(kErrSessionEnded);
    // A short reply goes out whole, as a plain one, without a place for a stream; one
    // still gathered when its wait for a place ran out needs one now.
    if (res_.body.size() + bytes.size() <= sink_->HeldBytes() && !sink_->Overdue()) {
      res_.body.append(bytes);
      return;
    }
    // Sends what was gathered so far, so the new bytes sent below follow it in order. If 100 bytes
    // may be held and 60 are there, another 50 lead here.
    BeginSending();
  }
  // Waiting for the client to take more uses no CPU: a turn of heavy work goes to others
  // meanwhile.
  HeavyPause pause(ctx_);
  sink_->Send(res_, bytes);
}

// Turns a gathered reply into one being sent. It throws if no place is given, and the reply is
// then still unsent and replaceable.
void Context::BeginSending() {
  // The flag keeps a second attempt, after a failed Reserve, from setting the watch again.
  if (stream_check_ && !session_watched_) {
    session_watched_ = true;
    sink_->WatchSession(stream_check_());
  }
  HeavyPause pause(ctx_);  // as for the client (StreamWrite), so for a place
  if (!sink_->Reserve(ctx_.user_id)) {
    throw Error(sink_->SessionEnded() ? kErrSessionEnded : kErrStreamsBusy);
  }
  // Set before the first Send, so if that throws the reply already counts as begun and cannot be
  // replaced.
  stream_sent_ = true;
  if (!res_.body.empty()) {
    // The bytes are taken out first because Send also receives res_, which should not still carry
    // them.
    std::string held = std::move(res_.body);
    res_.body.clear();
    sink_->Send(res_, held);
  }
}

// For long work between writes: it starts sending an overdue stream even when no new bytes have
// come, and does nothing for a reply that is not a stream.
void Context::Checkpoint() {
  // Work under a session that has ended since stops before any reply went out.
  if (sink_ != nullptr && !stream_sent_ && sink_->SessionEnded()) throw Error(kErrSessionEnded);
  if (!streaming_ || stream_sent_ || sink_ == nullptr || !sink_->Overdue()) return;
  BeginSending();
}

void Context::EndStream(std::string_view last) {
  if (!streaming_) return;
  if (stream_sent_) {
    HeavyPause pause(ctx_);
    sink_->Send(res_, last);
  } else {
    // A stream that was never sent ends as a complete body in res_, like a reply made with Data.
    res_.body.append(last);
  }
  streaming_ = false;
  stream_ended_ = true;
}

// When nothing went through the sink there is no end to wait for, so fn runs at once with a
// default StreamEnd.
void Context::WhenStreamEnds(std::function<void(const StreamEnd&)> fn) {
  if (stream_sent_ && sink_ != nullptr) {
    sink_->WhenEnded(std::move(fn));
  } else {
    fn(StreamEnd{});
  }
}

// Drops the gathered bytes but leaves status and headers. False means bytes have been committed to
// the client and it is too late.
bool Context::CancelStream() {
  if (stream_sent_) return false;
  streaming_ = false;
  res_.body.clear();
  return true;
}

void Context::ResetBody() {
  if (stream_sent_) return;
  streaming_ = false;
  res_.body.clear();
  res_.stream.reset();
  // These headers describe the discarded body and would be wrong for its replacement; the others
  // stay.
  for (const char* h : {"Content-Type", "Content-Length", "Content-Disposition", "Content-Range",
                        "Content-Encoding", "Last-Modified", "Accept-Ranges"}) {
    res_.headers.Del(h);
  }
}

// Runs the remaining steps of both chains as one sequence: with two steps in the first and one in
// the second, index 2 is the second chain's first. A step may call Next itself to run the rest and
// then continue; index_ is shared, so the outer loop finds nothing left. A step that does not call
// it is simply followed by the next.
void Context::Next() {
  ++index_;
  size_t na = chain_a_ != nullptr ? chain_a_->size() : 0;
  size_t nb = chain_b_ != nullptr ? chain_b_->size() : 0;
  while (index_ < na + nb) {
    const Step& s = index_ < na ? (*chain_a_)[index_] : (*chain_b_)[index_ - na];
    s.fn(*this);
    ++index_;
  }
}

// Keeps later steps from starting; the current step still runs to its own return.
void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int status) {
  SetStatus(status);
  Abort();
}

// The maximum value is excluded because it stands for a chain not yet started: the first increment
// in Next wraps it to 0.
bool Context::aborted() const { return index_ >= kAbortIndex && index_ != static_cast<size_t>(-1); }

const std::any* Context::Get(std::string_view key) const {
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : &it->second;
}

}  // namespace tamrel::http
