#pragma once
// The two routes through which the document-server gateway reaches documents kept in the
// local folder: a download with a short-lived signed token and a save with a signature
// over the body. They lie at the root, outside the session gate, and exist only when the
// online-document service uses local storage. Failures answer a bare status with an
// empty body: 401 for a bad token or signature, 404 for a missing document, 409 for a
// save of a finalised document (logged; an editor opened before the finalisation may
// still be saving), 413 for a body over 64 MiB, 500 otherwise (logged).
#include "internal/onlyoffice/service.hpp"
#include "internal/usecase/projectdocumentcrud/projectdocumentcrud.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class OnlyOfficeLocalHandler {
 public:
  OnlyOfficeLocalHandler(const onlyoffice::Service& service,
                         projectdocumentcrud::ProjectDocumentCrud& docs)
      : service_(&service), docs_(&docs) {}

  // GET "/onlyoffice/local/dl?token=...": the document's bytes.
  void Download(http::Context& c) const;
  // PUT "/onlyoffice/local/save" (header "X-Onlyoffice-Signature"): replaces the
  // document unless it is final; the bare JSON object {"saved":true}.
  void Save(http::Context& c) const;

  const onlyoffice::Service& service() const { return *service_; }

 private:
  const onlyoffice::Service* service_;
  projectdocumentcrud::ProjectDocumentCrud* docs_;
};

OnlyOfficeLocalHandler NewOnlyOfficeLocalHandler(const onlyoffice::Service& service,
                                                 projectdocumentcrud::ProjectDocumentCrud& docs);

// Registers the two routes on the router's root, only when the service is in local mode.
void RegisterOnlyOfficeLocalRoutes(http::Router& r, const OnlyOfficeLocalHandler& h);

}  // namespace tamrel::handler
