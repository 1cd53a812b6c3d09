#pragma once
// The template-library routes of the administration: the catalogue of a company's
// templates with their enable state, the save of the enabled set, uploads, file
// replacement and download, remarks and deletion. Every route needs system_config.
#include <cstdint>

#include "internal/middleware/auth.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/documenttemplateconfigcrud/documenttemplateconfigcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The whole multipart request of an upload or a file replacement: 21 MiB.
inline constexpr uint64_t kTemplateUploadBodyLimit = 22020096;

class DocumentTemplateConfigHandler {
 public:
  DocumentTemplateConfigHandler(documenttemplateconfigcrud::UseCase& library, authn::UseCase& auth,
                                middleware::OrganizationLookup& orgs)
      : library_(library), auth_(auth), orgs_(orgs) {}

  // GET "/document-template-catalog"[?org_id=]: {"org_id", "categories", "templates"}.
  void Catalog(http::Context& c);
  // PUT "/document-template-settings" {"org_id", "template_keys"}: the enabled keys.
  void Save(http::Context& c);
  // POST "/document-templates"[?org_id=], multipart "file", "category", "remark".
  void Upload(http::Context& c);
  // GET "/document-templates/:id/file"[?org_id=]: the .docx itself.
  void Download(http::Context& c);
  // PUT "/document-templates/:id/file"[?org_id=], multipart "file".
  void ReplaceFile(http::Context& c);
  // PUT "/document-templates/:id/remark"[?org_id=] {"remark"}.
  void UpdateRemark(http::Context& c);
  // DELETE "/document-templates/:id"[?org_id=]: {"deleted": true}.
  void Delete(http::Context& c);

 private:
  documenttemplateconfigcrud::UseCase& library_;
  authn::UseCase& auth_;
  middleware::OrganizationLookup& orgs_;
};

inline DocumentTemplateConfigHandler NewDocumentTemplateConfigHandler(
    documenttemplateconfigcrud::UseCase& library, authn::UseCase& auth,
    middleware::OrganizationLookup& orgs) {
  return DocumentTemplateConfigHandler(library, auth, orgs);
}

// The seven routes on the gated API group.
void RegisterDocumentTemplateConfigRoutes(const http::Group& gated, DocumentTemplateConfigHandler& h);

}  // namespace tamrel::handler
