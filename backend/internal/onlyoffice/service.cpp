/*
 * Chooses a document storage once, when the service is built, and afterwards routes document work
 * to it and HTTP requests to the gateway. The constructor leaves storage_ null on an empty or
 * incomplete setting, and RequireStorage and RequireLocal turn that into kErrNotConfigured at the
 * start of an operation. Creating a document takes bytes, optionally through a transform, to Put
 * under the caller's key. Both downloads collect the reply in a capped buffer and check status and
 * content before returning it; the PDF download also checks its address and redirects with
 * ConvertURLAllowed.
 */
#include "internal/onlyoffice/service.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "internal/config/url.hpp"
#include "internal/logger/logger.hpp"
#include "internal/onlyoffice/storage.hpp"
#include "internal/utils/text.hpp"
#include "internal/utils/url.hpp"
#include "platform/crypto/random.hpp"
#include "platform/http/headers.hpp"

namespace tamrel::onlyoffice {
namespace {

using http::EqualFold;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Joins name=value pairs with "&", both sides escaped; a name with two values appears twice, and
// one with an empty list not at all. {file: [a], lang: [zh-CN]} gives file=a&lang=zh-CN.
std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {  // a std::map: ascending by name
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += utils::QueryEscape(name);
      out.push_back('=');
      out += utils::QueryEscape(v);
    }
  }
  return out;
}

std::string ErrorBodySnippet(std::string_view body) {
  std::string_view cut = body.substr(0, std::min(body.size(), kMaxErrorBodyBytes));
  // A character cut in half at the end would make the message invalid UTF-8.
  if (cut.size() == kMaxErrorBodyBytes) {
    // Steps back over the continuation bytes (10xxxxxx) to the last lead byte, whose high bits
    // tell the character's length. With 510 ASCII bytes and then E4 BD from a three-byte
    // character, back is 1 and need is 3; 2 bytes are fewer than 3, so the cut moves to 510.
    size_t i = cut.size();
    size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(cut[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(cut[i - 1]);
      size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && back + 1 < need) cut = cut.substr(0, i - 1);
    }
  }
  return std::string(utils::TrimSpace(cut));
}

std::string Workspace(std::string_view customer_id) {
  std::string_view in = utils::TrimSpace(customer_id);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    // Two dots are dropped as a pair and a single dot stays, so "a..b" gives "ab" and "..." gives
    // ".".
    if (in.compare(i, 2, "..") == 0) {
      i += 2;
      continue;
    }
    char c = in[i];
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') {
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return std::string(utils::TrimSpace(out));
}

// Checks the settings in order and returns at the first that fails, with storage_ still null,
// which is what Enabled reports. An empty storage setting returns without a warning; the other
// early returns log one.
Service::Service(const config::Config& cfg, std::chrono::milliseconds gateway_timeout)
    : cfg_(cfg.onlyoffice),
      customer_id_(cfg.customer_id),
      gateway_(httpclient::Options{.timeout = gateway_timeout}) {
  LoadBuiltinTemplates();  // part of the program: a missing one stops the start
  const auto& log = logger::L();
  const auto& oc = cfg_;
  if (oc.storage.empty()) return;
  if (oc.gateway_base.empty()) {
    log.Warn("onlyoffice.gateway_base 未配置,在线文档功能禁用");
    return;
  }
  if (oc.storage == "oss") {
    if (oc.oss.endpoint.empty() || oc.oss.bucket.empty() || oc.oss.access_key_id.empty() ||
        oc.oss.access_key_secret.empty()) {
      log.Warn("onlyoffice.oss 配置不全,在线文档功能禁用");
      return;
    }
    std::unique_ptr<objectstore::Client> client;
    try {
      client = std::make_unique<objectstore::Client>(oc.oss.endpoint, oc.oss.access_key_id,
                                                     oc.oss.access_key_secret);
    } catch (const std::exception& e) {
      log.Warn("初始化 OSS 客户端失败,在线文档功能禁用", {logger::Err(e)});
      return;
    }
    std::shared_ptr<objectstore::Bucket> bucket;
    try {
      bucket = client->OpenBucket(oc.oss.bucket);
    } catch (const std::exception& e) {
      log.Warn("初始化 OSS bucket 失败,在线文档功能禁用", {logger::Err(e)});
      return;
    }
    storage_ = std::make_unique<OssStorage>(std::move(client), std::move(bucket), oc.oss.prefix);
    return;
  }
  if (oc.storage == "local") {
    if (oc.local.dir.empty() || oc.public_base.empty() || oc.caller_sign_secret.empty()) {
      log.Warn("onlyoffice local 模式需要 local.dir/public_base/caller_sign_secret,在线文档功能禁用");
      return;
    }
    auto local =
        std::make_unique<LocalStorage>(oc.local.dir, oc.public_base, oc.caller_sign_secret);
    // The raw pointer is taken before the move; moving the unique_ptr changes the owner, not the
    // object's address, so local_ stays valid as long as storage_ holds it.
    local_ = local.get();
    storage_ = std::move(local);
    return;
  }
  log.Warn("未知的 onlyoffice.storage 取值(应为 oss|local),在线文档功能禁用",
           {{"storage", oc.storage}});
}

// Defined here, where Storage is a complete type: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
Service::~Service() = default;

bool Service::Enabled() const { return storage_ != nullptr; }
bool Service::LocalMode() const { return local_ != nullptr; }

Storage& Service::RequireStorage() const {
  if (!storage_) throw Error(kErrNotConfigured);
  return *storage_;
}

LocalStorage& Service::RequireLocal() const {
  if (!local_) throw Error(kErrNotConfigured);
  return *local_;
}

std::string Service::NewFileKey(std::string_view name) const {
  std::string ws = Workspace(customer_id_);
  // Without a workspace every key would begin with "/" and leave the storage's folder or
  // prefix, and "." (what "." or "..." leave) makes keys no storage accepts: refuse
  // instead of guessing one.
  if (ws.empty() || ws == ".") throw Error(kErrNoWorkspace);
  std::string_view n = utils::TrimSpace(name);
  // The suffix test is case-sensitive: "plan.docx" becomes "plan", while "plan.DOCX" keeps its
  // letters and ends up as "planDOCX".
  if (n.size() >= 5 && n.substr(n.size() - 5) == ".docx") n.remove_suffix(5);
  std::string part;
  for (char c : n) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      part.push_back(c);
    }
  }
  // Only ASCII is left at this point, so cutting at 40 cannot split a character. A name written
  // wholly in Chinese has lost all its bytes and falls back to "doc".
  if (part.size() > 40) part.resize(40);
  if (part.empty()) part = "doc";
  return fmt::format("{}/{}-{}.docx", ws, part, crypto::RandomUUID());
}

void Service::CreateBlankDoc(const Ctx& ctx, std::string_view key) const {
  RequireStorage().Put(ctx, key, BlankDocx());
}

void Service::CreateDocFromTemplateTransformed(const Ctx& ctx, std::string_view key,
                                               std::string_view template_key,
                                               const Transform& transform) const {
  // Checked before the template is read, so a service without storage reports that and not a
  // missing template.
  RequireStorage();
  CreateDocFromTemplateData(ctx, key, ReadProjectDocumentTemplate(template_key), transform);
}

void Service::CreateDocFromTemplateData(const Ctx& ctx, std::string_view key,
                                        std::string_view data, const Transform& transform) const {
  Storage& s = RequireStorage();
  if (transform) {
    std::string out = transform(data);
    s.Put(ctx, key, out);
  } else {
    s.Put(ctx, key, data);
  }
}

void Service::CreateDocFromLocalFile(const Ctx& ctx, std::string_view key,
                                     const std::string& path) const {
  Storage& s = RequireStorage();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  s.Put(ctx, key, buf.str());
}

void Service::DeleteDoc(const Ctx& ctx, std::string_view key) const {
  RequireStorage().Delete(ctx, key);
}

LocalDoc Service::OpenLocalDoc(std::string_view token) const {
  LocalStorage& l = RequireLocal();
  return l.Open(l.VerifyDownloadToken(token));
}

// The key comes out of the verified signature, not from a separate argument, and the body is
// verified along with it. The order is fixed: verify, make sure the document exists, and only then
// let the gate decide.
void Service::SaveLocalDoc(std::string_view signature, std::string_view body,
                           const SaveGate& gate) const {
  LocalStorage& l = RequireLocal();
  std::string key = l.VerifySaveSignature(signature, body);
  l.Version(key);  // only an existing document may be saved
  // Holds key and body by reference, so a gate must call it before returning and must not keep it.
  // It runs under the background context, as no request context is passed in.
  auto write = [&] { l.Put(Ctx::Background(), key, body); };
  if (gate) {
    gate(key, write);
  } else {
    write();
  }
}

std::string Service::FetchEditorConfig(const Ctx& ctx, std::string_view key,
                                       std::string_view title, std::string_view uid,
                                       std::string_view uname, bool read_only) const {
  Storage& s = RequireStorage();
  // The storage supplies its own parameters first. With the local one this throws while the
  // document does not exist, so no request is sent.
  Params params = s.EditorConfigParams(key);
  params["file"] = {std::string(key)};
  params["lang"] = {"zh-CN"};
  if (!title.empty()) params["title"] = {std::string(title)};
  if (!uid.empty()) params["uid"] = {std::string(uid)};
  if (!uname.empty()) params["uname"] = {std::string(uname)};
  if (read_only) params["mode"] = {"view"};

  httpclient::Request req;
  req.url = cfg_.gateway_base + "/api/editor-config?" + EncodeParams(params);
  std::string body;
  httpclient::Response res;
  try {
    res = gateway_.Do(ctx, req, [&body](std::string_view chunk) {
      // body never grows past the cap, so the subtraction cannot wrap. On reaching 1 MiB the
      // callback returns false; JSON cut in its middle then fails the parse below.
      size_t room = static_cast<size_t>(kMaxEditorConfigBytes) - body.size();
      body.append(chunk.substr(0, std::min(room, chunk.size())));
      return body.size() < static_cast<size_t>(kMaxEditorConfigBytes);
    });
  } catch (const Error& e) {
    throw Error::Wrap("请求 OnlyOffice 网关失败", e);
  }
  if (res.status != 200) {
    throw Error(fmt::format("OnlyOffice 网关返回 {}: {}", res.status, ErrorBodySnippet(body)));
  }
  // The bytes go into the reply envelope unchanged, so they must be JSON.
  boost::system::error_code ec;
  boost::json::parse(body, ec);
  if (ec) throw Error(fmt::format("OnlyOffice 网关返回 200: {}", ErrorBodySnippet(body)));
  return body;
}

// Compares scheme and host with port, ignoring case; the path plays no part. For a bucket b on an
// endpoint host h the accepted hosts are b.h and h, over https only, even when the endpoint is
// configured with http.
bool Service::ConvertURLAllowed(std::string_view scheme, std::string_view host_port) const {
  config::URL gw;
  if (config::ParseURL(utils::TrimSpace(cfg_.gateway_base), &gw) && EqualFold(gw.scheme, scheme) &&
      EqualFold(gw.host, host_port)) {
    return true;
  }
  if (cfg_.storage == "oss" && !cfg_.oss.bucket.empty() && !cfg_.oss.endpoint.empty()) {
    std::string_view ep = utils::TrimSpace(cfg_.oss.endpoint);
    if (StartsWithNoCase(ep, "https://")) ep.remove_prefix(8);
    if (StartsWithNoCase(ep, "http://")) ep.remove_prefix(7);
    if (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
    if (!ep.empty() && EqualFold(scheme, "https")) {
      if (EqualFold(host_port, fmt::format("{}.{}", cfg_.oss.bucket, ep)) ||
          EqualFold(host_port, ep)) {
        return true;
      }
    }
  }
  return false;
}

std::string Service::FetchConvertedPDF(const Ctx& ctx, std::string_view address) const {
  RequireStorage();
  config::URL gw;
  if (!config::ParseURL(utils::TrimSpace(cfg_.gateway_base), &gw) || gw.scheme.empty() ||
      gw.host.empty()) {
    throw Error(kErrPDFURL);
  }
  std::string_view addr = utils::TrimSpace(address);
  config::URL u;
  if (!config::ParseURL(addr, &u) || (u.scheme != "http" && u.scheme != "https") ||
      u.host.empty() || !ConvertURLAllowed(u.scheme, u.host)) {
    throw Error(kErrPDFURL);
  }

  httpclient::Options opts;
  opts.timeout = pdf_timeout_;
  opts.redirects.follow = true;
  opts.redirects.max_redirects = 2;
  // An address on a trusted host may redirect elsewhere, so the target has to pass the same test
  // as the first address; throwing ends the download.
  opts.redirects.check = [this](const std::string& target, int) {
    config::URL t;
    if (!config::ParseURL(target, &t) || (t.scheme != "http" && t.scheme != "https") ||
        t.host.empty() || !ConvertURLAllowed(t.scheme, t.host)) {
      throw Error(kErrPDFURL);
    }
  };
  httpclient::Client client(opts);
  httpclient::Request req;
  req.url = std::string(addr);
  std::string body;
  // One byte over the maximum is let in, so that a file of exactly 67108864 bytes passes while a
  // larger one shows up as 67108865 and is refused below.
  const size_t limit = static_cast<size_t>(kMaxPDFBytes) + 1;
  httpclient::Response res;
  try {
    res = client.Do(ctx, req, [&](std::string_view chunk) {
      size_t room = limit - body.size();
      body.append(chunk.substr(0, std::min(room, chunk.size())));
      return body.size() < limit;
    });
  } catch (const Error& e) {
    if (errors::Is(e, httpclient::kErrTooManyRedirects)) {
      throw Error(fmt::format("下载 PDF 失败: {}", "PDF 下载重定向次数过多"));
    }
    throw Error::Wrap("下载 PDF 失败", e);
  }
  if (res.status != 200) {
    throw Error(
        fmt::format("下载 PDF 失败: 网关返回 {}: {}", res.status, ErrorBodySnippet(body)));
  }
  if (body.empty()) throw Error("转换结果为空");
  if (body.size() > static_cast<size_t>(kMaxPDFBytes)) {
    throw Error(fmt::format("PDF 超过 {}MB", kMaxPDFBytes >> 20));
  }
  if (body.size() < 5 || body.compare(0, 5, "%PDF-") != 0) throw Error("转换结果不是 PDF 文件");
  return body;
}

}  // namespace tamrel::onlyoffice
