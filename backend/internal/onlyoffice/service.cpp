#include "internal/onlyoffice/service.hpp"

#include "internal/onlyoffice/storage.hpp"

namespace tamrel::onlyoffice {

Service::Service(const config::Config& cfg, std::chrono::milliseconds gateway_timeout)
    : cfg_(cfg.onlyoffice), customer_id_(cfg.customer_id),
      gateway_(httpclient::Options{.timeout = gateway_timeout}) {}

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

std::string Workspace(std::string_view customer_id) { return std::string(customer_id); }

std::string Service::NewFileKey(std::string_view) const { throw Error(kErrNoWorkspace); }
void Service::CreateBlankDoc(const Ctx&, std::string_view) const { RequireStorage(); }
void Service::CreateDocFromTemplateTransformed(const Ctx&, std::string_view, std::string_view,
                                               const Transform&) const {
  RequireStorage();
}
void Service::CreateDocFromTemplateData(const Ctx&, std::string_view, std::string_view,
                                        const Transform&) const {
  RequireStorage();
}
void Service::CreateDocFromLocalFile(const Ctx&, std::string_view, const std::string&) const {
  RequireStorage();
}
void Service::DeleteDoc(const Ctx&, std::string_view) const { RequireStorage(); }
LocalDoc Service::OpenLocalDoc(std::string_view) const {
  RequireLocal();
  throw Error(kErrBadSignature);
}
void Service::SaveLocalDoc(std::string_view, std::string_view) const {
  RequireLocal();
  throw Error(kErrBadSignature);
}
std::string Service::FetchEditorConfig(const Ctx&, std::string_view, std::string_view,
                                       std::string_view, std::string_view, bool) const {
  RequireStorage();
  return "{}";
}
std::string Service::FetchConvertedPDF(const Ctx&, std::string_view) const {
  RequireStorage();
  throw Error(kErrPDFURL);
}
bool Service::ConvertURLAllowed(std::string_view, std::string_view) const { return false; }

}  // namespace tamrel::onlyoffice
