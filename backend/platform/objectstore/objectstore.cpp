/*
 * Turns operations on a bucket into signed HTTP requests and reads the XML replies. An operation
 * fills in a request description, Sign derives the address, the canonical string and the headers
 * from it, and Send performs the request and turns a status outside 200-299 into an exception.
 * Bodies are attached after signing, because only their type and optional MD5 enter the signature.
 * A file upload runs as initiate, parts on several threads, then completion, and is aborted when a
 * part or the completion fails. Buckets point back to the client that opened them for the
 * endpoint, keys and connection, so that client must outlive them.
 */
#include "platform/objectstore/objectstore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/xml/xml.hpp"

namespace tamrel::objectstore {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view TrimAscii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// host[:port] -> host
std::string_view HostOnly(std::string_view host_port) {
  // The colons inside a bracketed IPv6 address are no port separator, so the cut comes after the
  // bracket: "[::1]:9000" gives "[::1]".
  if (!host_port.empty() && host_port.front() == '[') {
    size_t end = host_port.find(']');
    return end == std::string_view::npos ? host_port : host_port.substr(0, end + 1);
  }
  size_t colon = host_port.rfind(':');
  return colon == std::string_view::npos ? host_port : host_port.substr(0, colon);
}

// True for four dot-separated groups of one to three digits. The loop also runs at i == h.size(),
// so that an empty text or a trailing dot yields an empty group and is refused.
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

// The permitted characters leave out "/", "?", "@" and spaces, so a path, query or user name
// cannot slip into the endpoint. The last check refuses a port without a host, such as ":443".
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
      // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes; "a b" becomes
      // "a%20b".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Day and month names come from fixed tables, so the process locale cannot change them. gmtime_r
// fills a local struct, which matters because upload threads sign their parts at the same time.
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

// The elements of an XML reply with their text, each named by its path of local names
// from the root ("ListBucketResult/Contents/Key"), in document order.
struct XmlTexts : xml::Handler {
  // Filled at end tags: an element comes after its children, and the root comes last, which Root
  // relies on.
  std::vector<std::pair<std::string, std::string>> items;
  std::string path;
  // One entry for each element now open, innermost last; it also serves as the depth.
  std::vector<std::string> text;

  void StartElement(const xml::Name& name, std::span<const xml::Attribute>) override {
    // No open element means this is the root, which gets no leading "/".
    if (!text.empty()) path += "/";
    path += name.local;
    text.emplace_back();
  }
  void EndElement(const xml::Name&) override {
    items.emplace_back(path, std::move(text.back()));
    text.pop_back();
    // Drops the last name again: "A/B" becomes "A", and the root's own name becomes "".
    size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  void CharacterData(std::string_view t) override {
    // Appends, since text may arrive in pieces. It goes to the innermost open element only, so a
    // parent does not collect its children's text; text outside the root is dropped.
    if (!text.empty()) text.back() += t;
  }

  // The text of the first element at `p`, or "".
  std::string First(std::string_view p) const {
    // A missing element and an empty one give the same "", so callers test for emptiness.
    for (const auto& [k, v] : items) {
      if (k == p) return v;
    }
    return {};
  }
  std::string Root() const { return items.empty() ? "" : items.back().first; }
};

// Lets the parser's exception through; each caller decides whether an unreadable reply is a
// failure.
XmlTexts ParseReply(std::string_view body) {
  XmlTexts t;
  xml::Parse(body, t);
  return t;
}

// The service's code and message of an error body; empty when it is no XML error.
std::pair<std::string, std::string> ErrorFields(std::string_view body) {
  // An error body that is not XML must not hide the HTTP status, so a parse failure gives empty
  // fields and Send still reports the status.
  try {
    XmlTexts t = ParseReply(body);
    return {t.First("Error/Code"), t.First("Error/Message")};
  } catch (const Error&) {
    return {};
  }
}

// Percent-encodes a query name or value (everything but the unreserved characters).
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Unlike in EscapeKey, "/" is encoded too: "a/b" becomes "a%2Fb".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Encodes the raw digest bytes, not their hex form. The text must be computed over exactly the
// bytes that are sent afterwards.
std::string ContentMD5(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw Error("object store: MD5 failed");
  }
  return crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Replies are XML at most: a listing page of 1000 long keys stays well below this.
constexpr int64_t kMaxReplyBytes = int64_t{8} << 20;

}  // namespace

// The base class is initialised before the members, so the text is built while the parameters
// still hold their values and only then are they moved. Empty parts leave no stray separators:
// status 404 with code "NoSuchKey" and no message gives "object store answered 404 NoSuchKey".
APIError::APIError(int status, std::string code, std::string message, std::string request_id)
    : Error(fmt::format("object store answered {}{}{}", status, code.empty() ? "" : " " + code,
                        message.empty() ? "" : ": " + message)),
      status(status),
      code(std::move(code)),
      message(std::move(message)),
      request_id(std::move(request_id)) {}

// Decides which query parameters Sign puts into the signature. The match is exact and
// case-sensitive. The list has to agree with what the service signs, since one name too many or
// too few changes the signed string.
bool IsSubresource(std::string_view name) {
  // clang-format off
  static constexpr std::string_view kNames[] = {
      "acl", "append", "continuation-token", "cors", "delete", "lifecycle", "location",
      "logging", "partNumber", "position", "referer", "response-content-disposition",
      "response-content-type", "restore", "symlink", "tagging", "uploadId", "uploads",
      "versionId", "versioning", "versions", "website"};
  // clang-format on
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // As references, so that the parser does not normalise them away.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // The cast matters where char is signed: bytes of UTF-8 characters would otherwise be
        // negative and be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          throw Error("object store: a key with control characters cannot be sent");
        }
        out.push_back(c);
    }
  }
  return out;
}

// The name becomes the first host label in virtual-host addressing. This is why 63 characters is
// the limit and dots, which would add another label, are refused.
bool ValidBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string SignString(std::string_view secret, std::string_view string_to_sign) {
  return crypto::Base64Encode(crypto::Hmac(crypto::HmacHash::kSha1, secret, string_to_sign));
}

// Normalises the endpoint in a fixed order: trim, take off the scheme, drop one trailing slash,
// check, then lower-case. Redirects are not followed, because a signature covers one particular
// resource; a 3xx reply thus ends as an APIError in Send.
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
  // Only one slash is dropped; "host//" or "host/path" still contains one and fails the check
  // below.
  if (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  if (!ValidHostPort(ep)) {
    throw Error(kErrInvalidConfig, "object store: endpoint must be host[:port]");
  }
  host_.assign(ep.begin(), ep.end());
  // Lower-cased before the comparison with "localhost", so "LOCALHOST:9000" gets path addressing
  // as well.
  for (char& c : host_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view h = HostOnly(host_);
  // ValidHostPort has ruled out an empty host, so front() has a character to read.
  path_style_ = IsIPv4(h) || h.front() == '[' || h == "localhost";
  if (access_key_id_.empty() || access_key_secret_.empty()) {
    throw Error(kErrInvalidConfig, "object store: access key id and secret are required");
  }
}

// Uses new because the constructor is private to Bucket and its friend, where make_shared cannot
// reach it. The shared pointer owns the bucket but does not keep this client alive.
std::shared_ptr<Bucket> Client::OpenBucket(std::string_view name) const {
  if (!ValidBucketName(name)) {
    throw Error(kErrInvalidConfig, fmt::format("object store: invalid bucket name \"{}\"", name));
  }
  return std::shared_ptr<Bucket>(new Bucket(*this, std::string(name)));
}

// An empty key leaves the address ending in "/", which addresses the bucket itself.
std::string Bucket::ObjectURL(std::string_view key) const {
  const Client& c = *client_;
  if (c.path_style_) return fmt::format("{}://{}/{}/{}", c.scheme_, c.host_, name_, EscapeKey(key));
  return fmt::format("{}://{}.{}/{}", c.scheme_, name_, c.host_, EscapeKey(key));
}

// Copies its arguments into a RequestSpec and leaves the work to the other overload. `subresource`
// is signed whole, without a look at IsSubresource.
httpclient::Request Bucket::Sign(std::string_view method, std::string_view key,
                                 std::string_view subresource, std::string_view content_type,
                                 std::string_view content_md5,
                                 std::chrono::system_clock::time_point now) const {
  RequestSpec spec;
  spec.method = std::string(method);
  spec.key = std::string(key);
  spec.subresource = std::string(subresource);
  spec.content_type = std::string(content_type);
  spec.content_md5 = std::string(content_md5);
  return Sign(spec, now);
}

// Builds two forms of the query side by side: `q`, encoded, for the address and `sub`, plain, for
// the signature. The address keeps the order given (subresource, params, query), while the signed
// parameters are sorted.
httpclient::Request Bucket::Sign(const RequestSpec& spec,
                                 std::chrono::system_clock::time_point now) const {
  const Client& c = *client_;
  httpclient::Request req;
  req.method = spec.method;
  req.url = ObjectURL(spec.key);
  // The signed resource names the bucket in both addressing styles and holds the key unescaped: "a
  // b" is signed with its space though the address carries "a%20b".
  std::string resource = fmt::format("/{}/{}", name_, spec.key);
  std::string q = spec.subresource;
  auto append = [&q](const std::string& part) { q += (q.empty() ? "" : "&") + part; };
  std::vector<const QueryParam*> signed_params;
  for (const QueryParam& p : spec.params) {
    append(p.value.empty() ? EscapeQuery(p.name)
                           : EscapeQuery(p.name) + "=" + EscapeQuery(p.value));
    // The pointers refer to spec.params, which stays unchanged while they are used.
    if (IsSubresource(p.name)) signed_params.push_back(&p);
  }
  if (!spec.query.empty()) append(spec.query);
  if (!q.empty()) req.url += "?" + q;
  // The signed resource names its sub-resources sorted, with their plain values.
  std::string sub = spec.subresource;
  // Stable, so parameters of the same name keep their given order. Text from spec.subresource
  // stays in front and takes no part in the sorting.
  std::stable_sort(signed_params.begin(), signed_params.end(),
                   [](const QueryParam* a, const QueryParam* b) { return a->name < b->name; });
  for (const QueryParam* p : signed_params) {
    sub += (sub.empty() ? "" : "&") + (p->value.empty() ? p->name : p->name + "=" + p->value);
  }
  if (!sub.empty()) resource += "?" + sub;
  std::vector<httpclient::Header> oss = spec.oss_headers;
  // Names are compared as they stand, so the order is right only for the lower-case names
  // RequestSpec asks for.
  std::sort(oss.begin(), oss.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string canon;
  for (const auto& h : oss) canon += h.name + ":" + h.value + "\n";
  std::string date = HttpDate(now);
  // An empty MD5 or content type still leaves its blank line. `canon` is either empty or ends in a
  // newline, so the resource follows without a separator. The date and the other values must equal
  // the headers sent below, or the service computes another signature.
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}\n{}{}", spec.method, spec.content_md5,
                                    spec.content_type, date, canon, resource);
  req.headers.push_back({"Date", date});
  if (!spec.content_type.empty()) req.headers.push_back({"Content-Type", spec.content_type});
  if (!spec.content_md5.empty()) req.headers.push_back({"Content-MD5", spec.content_md5});
  for (const auto& h : oss) req.headers.push_back(h);
  req.headers.push_back(
      {"Authorization",
       fmt::format("OSS {}:{}", c.access_key_id_, SignString(c.access_key_secret_, to_sign))});
  return req;
}

// A failure of the transfer itself passes through as it is; only a reply that arrived with a
// status outside 200-299 becomes an APIError.
httpclient::Response Bucket::Send(const Ctx& ctx, const httpclient::Request& request) const {
  httpclient::Response res = client_->http_.Do(ctx, request);
  if (res.status < 200 || res.status > 299) {
    auto [code, message] = ErrorFields(res.body);
    throw APIError(res.status, std::move(code), std::move(message),
                   res.Header("x-oss-request-id").value_or(""));
  }
  return res;
}

// No MD5 is given, so the signature does not depend on the data and the body can be set after
// signing.
void Bucket::PutObject(const Ctx& ctx, std::string_view key, std::string_view data) const {
  httpclient::Request req =
      Sign("PUT", key, "", "application/octet-stream", "", std::chrono::system_clock::now());
  req.body = std::string(data);
  Send(ctx, req);
}

// Signing needs no look at the data, so nothing is read from `reader` before sending. `size` is
// announced as the content length.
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

namespace {

// Closes the descriptor on each way out, exceptions included. A copy would close it a second time,
// so it must not be copied.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Sends part `number` (from 1): `length` bytes of `fd` from `offset`, read while they are
// sent. Returns the ETag the service gave the part, as it gave it.
std::string UploadPart(const Ctx& ctx, const Bucket& bucket, std::string_view key,
                       const std::string& upload_id, int64_t number, int fd, int64_t offset,
                       int64_t length) {
  RequestSpec spec;
  spec.method = "PUT";
  spec.key = std::string(key);
  // Both names are sub-resources, so the part number and the upload id are covered by the
  // signature.
  spec.params = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  spec.content_type = "application/octet-stream";
  httpclient::Request req = bucket.Sign(spec, std::chrono::system_clock::now());
  req.content_length = length;
  // The reader carries its own position and uses pread, which leaves the shared file offset alone,
  // so several threads can read from one descriptor.
  req.body_reader = [fd, pos = offset, end = offset + length](char* buf, size_t n) mutable {
    if (pos >= end) return size_t{0};
    // Stops at the end of this part: with 4 bytes left and room for 8, it asks for 4 and does not
    // run into the next part.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end - pos));
    for (;;) {
      ssize_t got = ::pread(fd, buf, want, pos);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Error(fmt::format("object store: read file: {}", std::strerror(errno)));
      // The full length has already been announced, so an early end of file must fail rather than
      // look like the end of the body.
      if (got == 0) throw Error("object store: the file became shorter during the upload");
      pos += got;
      return static_cast<size_t>(got);
    }
  };
  httpclient::Response res = bucket.Send(ctx, req);
  std::string etag = res.Header("ETag").value_or("");
  // The completion has to list an ETag for this part, so a reply without one counts as a failed
  // part.
  if (etag.empty()) {
    throw Error(fmt::format("object store: the reply to part {} carries no ETag", number));
  }
  return etag;
}

// Runs while another failure is waiting to be rethrown, so its own exceptions are swallowed
// instead of replacing that one.
void AbortUpload(const Bucket& bucket, std::string_view key, const std::string& upload_id) {
  RequestSpec spec;
  spec.method = "DELETE";
  spec.key = std::string(key);
  spec.params = {{"uploadId", upload_id}};
  try {
    // Under a context of its own: the caller's deadline may be what ended the upload.
    bucket.Send(Ctx::Background(), bucket.Sign(spec, std::chrono::system_clock::now()));
  } catch (const std::exception&) {
    // The failure that ended the upload is what the caller needs to hear; an upload the
    // service keeps is removed by the bucket's lifecycle rules.
  }
}

}  // namespace

int64_t PartSizeFor(int64_t size, int64_t part_size) {
  // The service takes at most kMaxUploadParts parts; a file too large for that many
  // parts of the usual size goes in larger parts (whole MiB) rather than failing
  // after most of it has been sent.
  constexpr int64_t kMiB = int64_t{1} << 20;
  // A part size that is not positive comes back unchanged; UploadFile refuses it beforehand.
  if (part_size <= 0 || size <= part_size * kMaxUploadParts) return part_size;
  // Both divisions round up. For 200 GiB and 10 MiB parts the limit is 100000 MiB, less than the
  // 204800 MiB needed; 20.48 MiB per part rounds up to 21 MiB, which makes 9753 parts.
  int64_t need = (size + kMaxUploadParts - 1) / kMaxUploadParts;
  return (need + kMiB - 1) / kMiB * kMiB;
}

// The size is taken once at the start and fixes the part layout: bytes appended later are not
// sent, and a file that shrinks fails the upload. Failures before the upload id is known have
// nothing to abort; later ones from a part or the completion abort before they are thrown.
void Bucket::UploadFile(const Ctx& ctx, std::string_view key, const std::string& path,
                        const UploadOptions& options) const {
  if (options.part_size <= 0 || options.parallel <= 0) {
    throw Error(kErrInvalidConfig, "object store: part size and parallel uploads must be positive");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("object store: open {}: {}", path, std::strerror(errno)));
  FileCloser closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    throw Error(fmt::format("object store: stat {}: {}", path, std::strerror(errno)));
  }
  const int64_t size = st.st_size;
  const int64_t part_size = PartSizeFor(size, options.part_size);
  // An empty file still goes as one (empty) part: a completion needs at least one.
  const int64_t parts = std::max<int64_t>(1, (size + part_size - 1) / part_size);

  RequestSpec init;
  init.method = "POST";
  init.key = std::string(key);
  init.params = {{"uploads", ""}};
  init.content_type = "application/octet-stream";
  httpclient::Response started = Send(ctx, Sign(init, std::chrono::system_clock::now()));
  std::string upload_id;
  try {
    upload_id = ParseReply(started.body).First("InitiateMultipartUploadResult/UploadId");
  } catch (const Error& e) {
    throw Error::Wrap("object store: initiate multipart upload", e);
  }
  // Also catches a well-formed reply of another kind, where the lookup finds no such element.
  if (upload_id.empty()) throw Error("object store: the service gave no upload id");

  // One slot per part, sized beforehand: each thread writes only the slots of its own parts, so no
  // lock is needed.
  std::vector<std::string> etags(static_cast<size_t>(parts));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  // Guarded by `mu` while threads run; read without it after the joins.
  std::exception_ptr first_error;
  // Run by the helpers and by the calling thread. It captures locals by reference, so all helpers
  // must be joined before this function leaves. Nothing may escape it, since an exception leaving
  // a thread ends the process.
  auto work = [&] {
    while (!failed.load()) {
      // Hands each index out once; an index past the last part ends the loop.
      int64_t i = next.fetch_add(1);
      if (i >= parts) return;
      // 25 MiB in 10 MiB parts: index 2 starts at 20 MiB and sends min(10, 5) = 5 MiB as part
      // number 3.
      int64_t offset = i * part_size;
      try {
        etags[static_cast<size_t>(i)] = UploadPart(ctx, *this, key, upload_id, i + 1, fd, offset,
                                                   std::min(part_size, size - offset));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        // Keeps only the first failure. Parts already under way in other threads run to their end;
        // the flag just stops new ones.
        if (!first_error) first_error = std::current_exception();
        failed.store(true);
        return;
      }
    }
  };
  {
    std::vector<std::thread> helpers;
    // One fewer, because the calling thread works too: `parallel` 3 with 2 parts starts one
    // helper.
    const int64_t want = std::min<int64_t>(options.parallel, parts) - 1;
    helpers.reserve(static_cast<size_t>(std::max<int64_t>(want, 0)));  // no throw among running threads
    for (int64_t i = 0; i < want; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer parts at once, but the upload goes on
      }
    }
    work();
    // After the joins the ETags and the first error are complete, and no thread still reads from
    // the descriptor.
    for (auto& t : helpers) t.join();
  }
  // The abort waits for the joins, so no part of this upload is still being sent when it goes out.
  if (first_error) {
    AbortUpload(*this, key, upload_id);
    std::rethrow_exception(first_error);
  }

  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
  // Slot order is part order, whichever part finished first. ETags usually come in double quotes,
  // which XmlEscape turns into references.
  for (size_t i = 0; i < etags.size(); ++i) {
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                        XmlEscape(etags[i]));
  }
  body += "</CompleteMultipartUpload>";
  RequestSpec done;
  done.method = "POST";
  done.key = std::string(key);
  done.params = {{"uploadId", upload_id}};
  done.content_type = "application/xml";
  // Computed before the body is moved into the request below.
  done.content_md5 = ContentMD5(body);
  try {
    httpclient::Request req = Sign(done, std::chrono::system_clock::now());
    req.body = std::move(body);
    httpclient::Response res = Send(ctx, req);
    // A completion can fail after the status line was sent: the error is then the body.
    if (!res.body.empty()) {
      XmlTexts reply;
      // A body that does not parse leaves `reply` empty; its root name is then "", and the 2xx
      // status stands.
      try {
        reply = ParseReply(res.body);
      } catch (const Error&) {
      }
      if (reply.Root() == "Error") {
        // The status in this exception is a 2xx one, so only the code and message tell what went
        // wrong.
        throw APIError(res.status, reply.First("Error/Code"), reply.First("Error/Message"),
                       res.Header("x-oss-request-id").value_or(""));
      }
    }
  } catch (...) {
    AbortUpload(*this, key, upload_id);
    throw;
  }
}

// Collects all pages in memory before returning; a failure on a later page throws and the keys
// gathered so far are lost.
std::vector<std::string> Bucket::ListKeys(const Ctx& ctx, std::string_view prefix) const {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    RequestSpec spec;
    spec.method = "GET";
    spec.params = {{"list-type", "2"}, {"max-keys", std::to_string(kMaxKeysPerRequest)}};
    if (!prefix.empty()) spec.params.push_back({"prefix", std::string(prefix)});
    // Absent on the first page. Unlike the other parameters here, the token is a sub-resource and
    // enters the signature.
    if (!token.empty()) spec.params.push_back({"continuation-token", token});
    httpclient::Response res = Send(ctx, Sign(spec, std::chrono::system_clock::now()));
    XmlTexts page;
    try {
      page = ParseReply(res.body);
    } catch (const Error& e) {
      throw Error::Wrap("object store: listing reply", e);
    }
    // Without this check, some other document with a 2xx status would pass for an empty listing.
    if (page.Root() != "ListBucketResult") {
      throw Error("object store: the listing reply is no ListBucketResult");
    }
    for (auto& [path, text] : page.items) {
      // Moves the key out of the page; the lookups below use other paths and are not affected.
      if (path == "ListBucketResult/Contents/Key") keys.push_back(std::move(text));
    }
    // Anything but exactly "true", a missing element included, ends the listing.
    if (page.First("ListBucketResult/IsTruncated") != "true") return keys;
    std::string next = page.First("ListBucketResult/NextContinuationToken");
    // Without a new token the same page would come again, for ever.
    if (next.empty() || next == token) {
      throw Error("object store: the listing is truncated but gives no new continuation token");
    }
    token = std::move(next);
  }
}

// 2500 keys go as 1000, 1000 and 500; an empty list sends nothing. Batches sent before a failure
// stay deleted.
void Bucket::DeleteKeys(const Ctx& ctx, const std::vector<std::string>& keys) const {
  for (size_t begin = 0; begin < keys.size(); begin += kMaxKeysPerRequest) {
    size_t end = std::min(keys.size(), begin + kMaxKeysPerRequest);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet>";
    for (size_t i = begin; i < end; ++i) {
      // A key that XML cannot carry throws here, before its own batch is sent but after the
      // earlier ones.
      body += "<Object><Key>" + XmlEscape(keys[i]) + "</Key></Object>";
    }
    body += "</Delete>";
    RequestSpec spec;
    spec.method = "POST";
    // The key stays empty, so the request goes to the bucket, with "delete" as a bare, signed
    // name.
    spec.params = {{"delete", ""}};
    spec.content_type = "application/xml";
    spec.content_md5 = ContentMD5(body);
    httpclient::Request req = Sign(spec, std::chrono::system_clock::now());
    req.body = std::move(body);
    Send(ctx, req);
  }
}

}  // namespace tamrel::objectstore
