#include "platform/objectstore/objectstore.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "platform/crypto/encoding.hpp"

namespace tamrel::objectstore {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// host[:port] -> host
std::string_view HostOnly(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    size_t end = host_port.find(']');
    return end == std::string_view::npos ? host_port : host_port.substr(0, end + 1);
  }
  size_t colon = host_port.rfind(':');
  return colon == std::string_view::npos ? host_port : host_port.substr(0, colon);
}

bool IsIPv4(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string_view::npos) j = h.size();
    std::string_view p = h.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool ValidHostPort(std::string_view hp) {
  if (hp.empty()) return false;
  for (char c : hp) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' ||
          c == '_')) {
      return false;
    }
  }
  return !HostOnly(hp).empty();
}

// Percent-encodes an object key for the address; "/" stays as the separator.
std::string EscapeKey(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point now) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// The text of the first <tag>...</tag> of an XML error body.
std::string XmlField(std::string_view body, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  size_t b = body.find(open);
  if (b == std::string_view::npos) return {};
  b += open.size();
  size_t e = body.find(close, b);
  if (e == std::string_view::npos) return {};
  return std::string(body.substr(b, e - b));
}

constexpr int64_t kMaxReplyBytes = int64_t{1} << 20;

}  // namespace

APIError::APIError(int status, std::string code, std::string message, std::string request_id)
    : Error(fmt::format("object store answered {}{}{}", status, code.empty() ? "" : " " + code,
                        message.empty() ? "" : ": " + message)),
      status(status),
      code(std::move(code)),
      message(std::move(message)),
      request_id(std::move(request_id)) {}

bool ValidBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string SignString(std::string_view secret, std::string_view string_to_sign) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kEmpty = 0;
  const void* key = secret.empty() ? &kEmpty : secret.data();
  if (HMAC(EVP_sha1(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(),
           out, &len) == nullptr) {
    throw Error("object store: signing failed");
  }
  return crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

Client::Client(std::string_view endpoint, std::string access_key_id,
               std::string access_key_secret, Options options)
    : access_key_id_(std::move(access_key_id)),
      access_key_secret_(std::move(access_key_secret)),
      http_(httpclient::Options{.timeout = options.timeout,
                                .connect_timeout = options.connect_timeout,
                                .max_body_bytes = kMaxReplyBytes,
                                .redirects = {.follow = false}}) {
  std::string_view ep = TrimAscii(endpoint);
  scheme_ = "https";
  if (StartsWithNoCase(ep, "https://")) {
    ep.remove_prefix(8);
  } else if (StartsWithNoCase(ep, "http://")) {
    scheme_ = "http";
    ep.remove_prefix(7);
  } else if (ep.find("://") != std::string_view::npos) {
    throw Error(kErrInvalidConfig, "object store: endpoint scheme must be http or https");
  }
  if (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  if (!ValidHostPort(ep)) {
    throw Error(kErrInvalidConfig, "object store: endpoint must be host[:port]");
  }
  host_.assign(ep.begin(), ep.end());
  for (char& c : host_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view h = HostOnly(host_);
  path_style_ = IsIPv4(h) || h.front() == '[' || h == "localhost";
  if (access_key_id_.empty() || access_key_secret_.empty()) {
    throw Error(kErrInvalidConfig, "object store: access key id and secret are required");
  }
}

std::shared_ptr<Bucket> Client::OpenBucket(std::string_view name) const {
  if (!ValidBucketName(name)) {
    throw Error(kErrInvalidConfig, fmt::format("object store: invalid bucket name \"{}\"", name));
  }
  return std::shared_ptr<Bucket>(new Bucket(*this, std::string(name)));
}

std::string Bucket::ObjectURL(std::string_view key) const {
  const Client& c = *client_;
  if (c.path_style_) return fmt::format("{}://{}/{}/{}", c.scheme_, c.host_, name_, EscapeKey(key));
  return fmt::format("{}://{}.{}/{}", c.scheme_, name_, c.host_, EscapeKey(key));
}

httpclient::Request Bucket::Sign(std::string_view method, std::string_view key,
                                 std::string_view subresource, std::string_view content_type,
                                 std::string_view content_md5,
                                 std::chrono::system_clock::time_point now) const {
  const Client& c = *client_;
  httpclient::Request req;
  req.method = std::string(method);
  req.url = ObjectURL(key);
  std::string resource = fmt::format("/{}/{}", name_, key);
  if (!subresource.empty()) {
    req.url += "?" + std::string(subresource);
    resource += "?" + std::string(subresource);
  }
  std::string date = HttpDate(now);
  std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}\n{}", method, content_md5, content_type, date, resource);
  req.headers.push_back({"Date", date});
  if (!content_type.empty()) req.headers.push_back({"Content-Type", std::string(content_type)});
  if (!content_md5.empty()) req.headers.push_back({"Content-MD5", std::string(content_md5)});
  req.headers.push_back(
      {"Authorization",
       fmt::format("OSS {}:{}", c.access_key_id_, SignString(c.access_key_secret_, to_sign))});
  return req;
}

httpclient::Response Bucket::Send(const Ctx& ctx, const httpclient::Request& request) const {
  httpclient::Response res = client_->http_.Do(ctx, request);
  if (res.status < 200 || res.status > 299) {
    throw APIError(res.status, XmlField(res.body, "Code"), XmlField(res.body, "Message"),
                   res.Header("x-oss-request-id").value_or(""));
  }
  return res;
}

void Bucket::PutObject(const Ctx& ctx, std::string_view key, std::string_view data) const {
  httpclient::Request req =
      Sign("PUT", key, "", "application/octet-stream", "", std::chrono::system_clock::now());
  req.body = std::string(data);
  Send(ctx, req);
}

void Bucket::PutObjectStream(const Ctx& ctx, std::string_view key, httpclient::BodyReader reader,
                             int64_t size) const {
  httpclient::Request req =
      Sign("PUT", key, "", "application/octet-stream", "", std::chrono::system_clock::now());
  req.body_reader = std::move(reader);
  req.content_length = size;
  Send(ctx, req);
}

void Bucket::DeleteObject(const Ctx& ctx, std::string_view key) const {
  httpclient::Request req = Sign("DELETE", key, "", "", "", std::chrono::system_clock::now());
  Send(ctx, req);
}

}  // namespace tamrel::objectstore
