/*
 * Builds the HTTP requests that submit documents, query a review task and download a report, and
 * turns each reply into a struct or an exception. The public calls check their arguments first,
 * then hand a request to Run, which collects the body under a byte cap. Status is tested before
 * size, and size before decoding, so a failing status surfaces as APIError whatever its body
 * holds. Task replies are decoded from JSON, while exports keep the raw bytes and take their type
 * and file name from the reply headers, with fallbacks by format.
 */
#include "internal/review/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "internal/utils/text.hpp"
#include "internal/utils/url.hpp"
#include "platform/json/value.hpp"

namespace tamrel::review {
namespace {

namespace bj = boost::json;
using std::chrono::milliseconds;

std::string Trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// A blank message gives way to the reason phrase of the status: 404 with code "x" and no message
// ends in "Not Found". For a status that StatusText does not list, nothing follows the colon.
std::string ErrorText(const APIError& e) {
  std::string msg = Trimmed(e.message);
  if (msg.empty()) msg = std::string(StatusText(e.status_code));
  if (!e.code.empty()) {
    return fmt::format("栎评平台调用失败（HTTP {}，{}）：{}", e.status_code, e.code, msg);
  }
  return fmt::format("栎评平台调用失败（HTTP {}）：{}", e.status_code, msg);
}

// The error reply of a failing status, from at most 512 bytes of its body.
APIError readAPIError(int status, std::string_view body) {
  // The cut comes before parsing, so a JSON error longer than 512 bytes no longer parses and its
  // leading text becomes the message.
  body = body.substr(0, std::min(body.size(), kMaxErrorBodyBytes));
  try {
    bj::value v = json::Parse(body);
    if (const bj::object* o = v.if_object()) {
      if (const bj::value* err = o->if_contains("error"); err && err->is_object()) {
        const bj::object& eo = err->get_object();
        // A missing or non-string member reads as empty, so a numeric code does not cost the
        // caller a usable message.
        auto text = [&](const char* key) {
          const bj::value* x = eo.if_contains(key);
          return x && x->is_string() ? std::string(x->get_string()) : std::string();
        };
        std::string code = text("code");
        std::string message = text("message");
        // An error object with neither text, such as {"error":{}}, falls through, and the raw body
        // serves as the message.
        if (!code.empty() || !message.empty()) {
          const bj::value* d = eo.if_contains("details");
          return APIError(status, std::move(code), std::move(message),
                          d ? json::Encode(*d) : std::string());
        }
      }
    }
  } catch (const std::exception&) {
    // not the error shape: the body itself is the message
  }
  std::string msg = Trimmed(body);
  if (msg.size() > kMaxErrorBodyBytes) msg.resize(kMaxErrorBodyBytes);
  return APIError(status, "", std::move(msg), "");
}

// Redirect statuses count as failures here too, so a 3xx that reaches this check ends as an
// APIError.
bool Success(int status) { return status >= 200 && status <= 299; }

// The reply with its body kept up to `cap` + 1 bytes, so that an oversized body is seen
// without being held whole. `transport` and `read` are the texts of a failure before and
// after the first body byte arrived.
struct Exchange {
  httpclient::Response resp;
  std::string body;
};

// Sends the request and gathers the body chunk by chunk. The status is not judged here: callers
// must check it, then compare the body size with the same cap, before using the body.
Exchange Run(const httpclient::Client& http, const Ctx& ctx, const httpclient::Request& req,
             int64_t cap, std::string_view transport, std::string_view read) {
  Exchange ex;
  bool got_body = false;
  // For the 16 MiB cap this is 16777217 bytes. A body of exactly the cap stays below it, while one
  // more byte reaches it and ends the collection.
  const size_t keep = static_cast<size_t>(cap) + 1;
  try {
    ex.resp = http.Do(ctx, req, [&](std::string_view chunk) {
      got_body = true;
      // Each append is cut to the room left, so the body cannot outgrow keep and this unsigned
      // subtraction cannot wrap.
      size_t room = keep - ex.body.size();
      ex.body.append(chunk.substr(0, std::min(room, chunk.size())));
      return ex.body.size() < keep;
    });
  } catch (const std::exception& e) {
    // The flag tells a failure to get an answer from one in the middle of the body. Only the text
    // of the original exception survives; its type is replaced by Error.
    throw Error(fmt::format("{}{}", got_body ? read : transport, e.what()));
  }
  return ex;
}

// Absent and null both read as empty. A wrong type clears ok and nothing here sets it back, so one
// flag can serve a whole run of reads.
std::string ReadText(const bj::object& o, const char* key, bool* ok) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    *ok = false;
    return {};
  }
  return std::string(v->get_string());
}

// Works like ReadText but keeps an absent or null member apart from an empty string.
std::optional<std::string> ReadOptText(const bj::object& o, const char* key, bool* ok) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    *ok = false;
    return std::nullopt;
  }
  return std::string(v->get_string());
}

// The "filename" parameter of a Content-Disposition value (RFC 6266, with the RFC 5987
// "filename*" form); nullopt when it cannot be read.
std::optional<std::string> DispositionFileName(std::string_view v) {
  // The part before the first semicolon is the disposition type, such as "attachment", and is
  // skipped. Without a semicolon there are no parameters to read.
  size_t semi = v.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  std::string_view rest = v.substr(semi + 1);
  while (!rest.empty()) {
    rest = utils::TrimSpace(rest);
    size_t eq = rest.find('=');
    // A segment without "=" makes the whole value unreadable, even if a file name was found
    // earlier.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = utils::LowerASCII(Trimmed(rest.substr(0, eq)));
    rest = utils::TrimSpace(rest.substr(eq + 1));
    std::string value;
    // Quoted values are scanned by character, so a semicolon inside the quotes does not end the
    // parameter. A backslash yields the character after it: "a\\b" in the header becomes a\b.
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated
      rest = rest.substr(i + 1);
      // Whatever stands between the closing quote and the next semicolon is dropped.
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      value = Trimmed(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (key == "filename") {
      plain = value;
    } else if (key == "filename*") {
      // The extended form is charset, quote, optional language, quote, text. This looks for two
      // adjacent quotes, so a value with a language tag between them is passed over and a plain
      // filename can still be used.
      size_t q = value.find("''");
      if (q == std::string::npos) continue;
      std::string decoded;
      for (size_t i = q + 2; i < value.size(); ++i) {
        // Two hex digits must follow the percent sign, otherwise it is copied as it stands.
        // "%E6%8A%A5" becomes the three bytes E6 8A A5, which are the UTF-8 form of one character;
        // no charset conversion takes place.
        if (value[i] == '%' && i + 2 < value.size() &&
            std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
          decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          decoded += value[i];
        }
      }
      extended = decoded;
    }
  }
  // The extended form wins wherever it stands in the header.
  return extended ? extended : plain;
}

}  // namespace

APIError::APIError(int status_code_in, std::string code_in, std::string message_in,
                   std::string details_in)
    : Error(""),
      status_code(status_code_in),
      code(std::move(code_in)),
      message(std::move(message_in)),
      details(std::move(details_in)) {
  // The text is set in the body because ErrorText reads the members, which must be initialised
  // first; the base class is built before them and so starts with an empty text.
  message_ = ErrorText(*this);
}

// The views point at string literals and stay valid for the life of the program. ErrorText uses
// the phrase when a reply brings no message of its own.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// DecodeResponse stores a JSON null as the text "null", so that text has to count as no report,
// just like an absent member.
bool Response::HasReport() const {
  std::string_view r = utils::TrimSpace(report);
  return !r.empty() && r != "null";
}

// Type errors are gathered in one flag and raised once at the end, so a partly filled Response is
// not returned. Absent and null members keep their defaults, except that a null report is stored
// as text.
Response DecodeResponse(std::string_view body) {
  bj::value v = json::Parse(body);
  const bj::object* o = v.if_object();
  if (o == nullptr) throw Error("reply is not a JSON object");
  Response r;
  bool ok = true;
  r.task_id = ReadText(*o, "task_id", &ok);
  r.status = ReadText(*o, "status", &ok);
  r.stage = ReadText(*o, "stage", &ok);
  if (const bj::value* p = o->if_contains("progress"); p && !p->is_null()) {
    if (p->is_int64()) {
      r.progress = p->get_int64();
    } else if (p->is_uint64()) {
      // Boost.JSON's parser yields an unsigned value for integers above INT64_MAX, so these are
      // clamped to the largest progress that fits.
      r.progress = INT64_MAX;
    } else {
      // Strings and floating-point numbers are refused: both "5" and 5.0 make the reply invalid.
      ok = false;
    }
  }
  r.report_id = ReadOptText(*o, "report_id", &ok);
  if (const bj::value* rep = o->if_contains("report")) r.report = json::Encode(*rep);
  r.error = ReadOptText(*o, "error", &ok);
  if (const bj::value* w = o->if_contains("warnings"); w && !w->is_null()) {
    if (!w->is_array()) {
      ok = false;
    } else {
      for (const auto& e : w->get_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        r.warnings.emplace_back(e.get_string());
      }
    }
  }
  // Documents and links are checked for their JSON type but not kept in the result.
  if (const bj::value* d = o->if_contains("documents"); d && !d->is_null() && !d->is_array())
    ok = false;
  if (const bj::value* l = o->if_contains("links"); l && !l->is_null() && !l->is_object())
    ok = false;
  if (!ok) throw Error("reply field has the wrong type");
  return r;
}

// A caller's blank base or key does not throw here; it leaves Enabled() false, and each request
// method then refuses to run.
Client::Client(std::string_view base_url, std::string_view api_key, milliseconds timeout)
    : base_(utils::NormalizeBaseURL(base_url)), key_(Trimmed(api_key)), http_([&] {
        httpclient::Options o;
        o.timeout = timeout > milliseconds(0) ? timeout : milliseconds(std::chrono::seconds(120));
        // Task replies and exports have different caps, so the limit is applied for each call in
        // Run rather than in these options.
        o.max_body_bytes = 0;
        o.user_agent = "tamrel-review";
        return o;
      }()) {}

// Shared tail of Submit and GetReview. Decoder failures are caught and thrown again with a prefix
// that marks them as a bad reply rather than a failed call.
Response Client::ReadTaskReply(const Ctx& ctx, const httpclient::Request& req) const {
  Exchange ex =
      Run(http_, ctx, req, kMaxTaskReplyBytes, "调用栎评平台失败：", "读取栎评平台响应失败：");
  if (!Success(ex.resp.status)) throw readAPIError(ex.resp.status, ex.body);
  // Strictly greater, so exactly 16 MiB is accepted. The shift by 20 turns the byte count into the
  // 16 shown in the text.
  if (static_cast<int64_t>(ex.body.size()) > kMaxTaskReplyBytes) {
    throw Error(fmt::format("栎评平台响应超过 {}MB", kMaxTaskReplyBytes >> 20));
  }
  try {
    return DecodeResponse(ex.body);
  } catch (const std::exception& e) {
    throw Error(fmt::format("解析栎评平台响应失败：{}", e.what()));
  }
}

Response Client::Submit(const Ctx& ctx, std::string_view mode, const std::vector<File>& files,
                        std::string_view idempotency_key) const {
  if (!Enabled()) throw Error(kErrReviewNotConfigured);
  if (files.empty()) throw Error("至少需要一份文件");
  httpclient::Multipart form;
  for (const File& f : files) {
    // The name is reduced to its last path element, so the directories of the caller's path are
    // not sent.
    form.AddFile("files", safeFileName(f.name), "application/octet-stream", f.content);
  }
  form.AddField("mode", mode);
  form.AddField("public_web_check", "false");
  httpclient::Request req;
  req.method = "POST";
  req.url = base_ + "/api/v1/reviews";
  req.headers.push_back({"Authorization", "Bearer " + key_});
  // The content type carries the boundary that Encode writes between the parts, so both must come
  // from the same form.
  req.headers.push_back({"Content-Type", form.ContentType()});
  std::string key = Trimmed(idempotency_key);
  // A blank key sends no header at all.
  if (!key.empty()) req.headers.push_back({"Idempotency-Key", key});
  req.body = form.Encode();
  return ReadTaskReply(ctx, req);
}

Response Client::GetReview(const Ctx& ctx, std::string_view task_id) const {
  if (!Enabled()) throw Error(kErrReviewNotConfigured);
  std::string id = Trimmed(task_id);
  if (id.empty()) throw Error("task_id is empty");
  httpclient::Request req;
  // Escaping keeps the id within one path segment: "t/1" becomes "t%2F1" and cannot address
  // another path.
  req.url = base_ + "/api/v1/reviews/" + utils::PathEscape(id);
  req.headers.push_back({"Authorization", "Bearer " + key_});
  return ReadTaskReply(ctx, req);
}

ExportFile Client::ExportReport(const Ctx& ctx, std::string_view report_id,
                                std::string_view format) const {
  if (!Enabled()) throw Error(kErrReviewNotConfigured);
  std::string id = Trimmed(report_id);
  if (id.empty()) throw Error("report_id is empty");
  std::string fmt_ = utils::LowerASCII(Trimmed(format));
  // The format goes into the URL unescaped and selects the fallback type and file name below, so
  // it has to be one of these three by then. Case and outer blanks have already been removed.
  if (fmt_ != "pdf" && fmt_ != "docx" && fmt_ != "json") {
    throw Error(fmt::format("unsupported export format {}", utils::Quote(fmt_)));
  }
  httpclient::Request req;
  req.url = base_ + "/api/v1/reports/" + utils::PathEscape(id) + "/exports/" + fmt_;
  req.headers.push_back({"Authorization", "Bearer " + key_});
  Exchange ex = Run(http_, ctx, req, kMaxExportBytes, "下载栎评报告失败：", "读取栎评报告失败：");
  if (!Success(ex.resp.status)) throw readAPIError(ex.resp.status, ex.body);
  if (static_cast<int64_t>(ex.body.size()) > kMaxExportBytes) {
    throw Error(fmt::format("栎评报告超过 {}MB，已中止下载", kMaxExportBytes >> 20));
  }
  ExportFile out;
  out.data = std::move(ex.body);
  // The type given by the service takes precedence; the format decides when the header is missing
  // or empty.
  if (auto ct = ex.resp.Header("Content-Type"); ct && !ct->empty()) {
    out.content_type = *ct;
  } else if (fmt_ == "pdf") {
    out.content_type = "application/pdf";
  } else if (fmt_ == "docx") {
    out.content_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  } else {
    out.content_type = "application/json; charset=utf-8";
  }
  out.filename = responseFileName(ex.resp.Header("Content-Disposition"), fmt_);
  return out;
}

// Backslashes are turned into slashes first, so Windows paths split the same way on every
// platform. Trailing slashes are then dropped: "dir/x.docx/" gives "x.docx", while a name made of
// slashes alone gives "/".
std::string safeFileName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = Trimmed(s);
  if (s.empty()) return "document.pdf";
  std::string_view v = s;
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  if (v == "/") return "/";
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

std::string responseFileName(const std::optional<std::string>& disposition,
                             std::string_view format) {
  const std::string fallback = "栎评报告." + std::string(format);
  if (!disposition) return fallback;
  std::optional<std::string> name = DispositionFileName(*disposition);
  // A missing, unreadable or blank name falls back here, before safeFileName could replace a blank
  // one with "document.pdf" whatever the export format.
  if (!name || utils::TrimSpace(*name).empty()) return fallback;
  return safeFileName(*name);
}

}  // namespace tamrel::review
