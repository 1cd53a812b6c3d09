#pragma once
// The online-document service: the program's one point of contact with the document-
// server gateway. Built once at start from the `onlyoffice` settings, it decides whether
// online documents are available, holds the document storage (object storage or a local
// folder), makes document keys, stores new documents, asks the gateway for an editor
// configuration and downloads converted PDFs from addresses it trusts.
//
// Start never fails: an incomplete setting turns online documents off with a warning, and
// every storing, deleting or fetching operation then throws kErrNotConfigured.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/onlyoffice/templates.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/http/body.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace tamrel::onlyoffice {

// No document storage (or, for the two local operations, not local storage).
inline const ErrorKind kErrNotConfigured{"OnlyOffice 在线文档功能未配置"};
// A converted-PDF address or one of its redirects is not trusted.
inline const ErrorKind kErrPDFURL{"PDF 下载地址不合法"};
// A download token or save signature is invalid.
inline const ErrorKind kErrBadSignature{"onlyoffice 签名校验失败"};
// The local document of a key does not exist.
inline const ErrorKind kErrDocNotFound{"onlyoffice 文档不存在"};
// `customer_id` is empty or sanitises to nothing, so no document key can be formed.
inline const ErrorKind kErrNoWorkspace{"customer_id 未配置或无效,无法生成在线文档 key"};

inline constexpr int64_t kMaxEditorConfigBytes = int64_t{1} << 20;
inline constexpr int64_t kMaxPDFBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxSaveBodyBytes = int64_t{64} << 20;
inline constexpr size_t kMaxErrorBodyBytes = 512;

class Storage;
class LocalStorage;

// A local document opened for download.
struct LocalDoc {
  std::shared_ptr<const http::File> file;
  uint64_t size = 0;
};

// Bytes to bytes; throws tamrel::Error to stop the creation.
using Transform = std::function<std::string(std::string_view)>;
// Decides whether the stored document of `key` may be replaced: calls `write` to replace
// it, or throws tamrel::Error to refuse the save.
using SaveGate = std::function<void(const std::string& key, const std::function<void()>& write)>;

class Service {
 public:
  // Never fails; logs (warn) why online documents are off. `gateway_timeout` is the time-out
  // of the editor-configuration request.
  explicit Service(const config::Config& cfg,
                   std::chrono::milliseconds gateway_timeout = std::chrono::seconds(10));
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A document storage exists.
  bool Enabled() const;
  // The storage is the local folder (the two root routes are served).
  bool LocalMode() const;
  // `gateway_base` as configured.
  const std::string& GatewayBase() const { return cfg_.gateway_base; }

  // "<workspace>/<name part>-<uuid>.docx". Throws kErrNoWorkspace when `customer_id` gives
  // no workspace.
  std::string NewFileKey(std::string_view name) const;

  void CreateBlankDoc(const Ctx& ctx, std::string_view key) const;
  // Reads the built-in template `template_key` ("" = the blank document), then as
  // CreateDocFromTemplateData.
  void CreateDocFromTemplateTransformed(const Ctx& ctx, std::string_view key,
                                        std::string_view template_key,
                                        const Transform& transform = {}) const;
  // Applies `transform` (when set) to `data`, then stores the result under `key`.
  void CreateDocFromTemplateData(const Ctx& ctx, std::string_view key, std::string_view data,
                                 const Transform& transform = {}) const;
  // Stores the content of the file at `path`; an open failure is thrown as it comes.
  void CreateDocFromLocalFile(const Ctx& ctx, std::string_view key, const std::string& path) const;
  void DeleteDoc(const Ctx& ctx, std::string_view key) const;

  // Local storage only: the document a download token names. kErrBadSignature for a bad
  // token, kErrDocNotFound for a missing file.
  LocalDoc OpenLocalDoc(std::string_view token) const;
  // Local storage only: replaces the existing document named by the save signature with
  // `body`, through `gate` when one is given. kErrBadSignature for a bad signature,
  // kErrDocNotFound for a missing file; the gate's refusal as it comes.
  void SaveLocalDoc(std::string_view signature, std::string_view body,
                    const SaveGate& gate = {}) const;

  // The gateway's editor configuration (JSON bytes, passed on unparsed). `uid` and `uname`
  // are sent only when non-empty; `read_only` adds "mode" = "view". A reply that is not
  // JSON is refused with "OnlyOffice 网关返回 200: <first 512 bytes>".
  std::string FetchEditorConfig(const Ctx& ctx, std::string_view key, std::string_view title,
                                std::string_view uid, std::string_view uname,
                                bool read_only) const;
  // The bytes of a converted PDF from a trusted address (the gateway's origin or, with
  // object storage, the bucket over https). kErrPDFURL for an untrusted address or
  // redirect; at most two redirects; at most 64 MiB; must begin with "%PDF-".
  std::string FetchConvertedPDF(const Ctx& ctx, std::string_view address) const;

  // The built-in templates of a category (all when empty), sorted.
  std::vector<ProjectDocumentTemplate> ListProjectDocumentTemplates(
      std::string_view category) const {
    return ProjectDocumentTemplates(category);
  }

  // For tests: the time-out of PDF downloads (90 seconds).
  void set_pdf_timeout(std::chrono::milliseconds t) { pdf_timeout_ = t; }

 private:
  Storage& RequireStorage() const;
  LocalStorage& RequireLocal() const;
  bool ConvertURLAllowed(std::string_view scheme, std::string_view host_port) const;

  config::OnlyOfficeConfig cfg_;
  std::string customer_id_;
  std::unique_ptr<Storage> storage_;
  LocalStorage* local_ = nullptr;  // storage_ when it is the local folder
  httpclient::Client gateway_;
  std::chrono::milliseconds pdf_timeout_{std::chrono::seconds(90)};
};

// The workspace of a `customer_id`: trimmed, with every "/", "\", "..", "?", "#" and "%"
// removed in one left-to-right pass, trimmed again.
std::string Workspace(std::string_view customer_id);

}  // namespace tamrel::onlyoffice
