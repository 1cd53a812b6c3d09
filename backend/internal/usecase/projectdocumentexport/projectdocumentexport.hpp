#pragma once
// Saving an online document as PDF: the converted file is downloaded from the document-
// server side (only from addresses the online-document service trusts), stored as an
// upload and registered as a new draft next to its source, which is never changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/model/project_document.hpp"
#include "internal/onlyoffice/service.hpp"
#include "internal/usecase/projectdocumentcrud/projectdocumentcrud.hpp"
#include "platform/base/ctx.hpp"

namespace tamrel::projectdocumentexport {

class UseCase {
 public:
  UseCase(projectdocumentcrud::ProjectDocumentCrud& docs, const onlyoffice::Service& docserver)
      : docs_(docs), docserver_(docserver) {}

  // The new record. Download errors come as the service throws them (kErrPDFURL for an
  // untrusted address); a failed insert removes the stored PDF again.
  model::ProjectDocument ExportPDF(const Ctx& ctx, const model::ProjectDocument& source,
                                   uint64_t user_id, std::string_view address);

 private:
  projectdocumentcrud::ProjectDocumentCrud& docs_;
  const onlyoffice::Service& docserver_;
};

inline UseCase New(projectdocumentcrud::ProjectDocumentCrud& docs,
                   const onlyoffice::Service& docserver) {
  return UseCase(docs, docserver);
}

// The PDF's name for a source name: the trimmed name ("在线文档" when empty) keeps a
// ".pdf" extension of any case; any other extension (after the last "/" or "\") is
// replaced by ".pdf", and a name without one gets ".pdf" appended.
std::string exportedPDFName(std::string_view source_name);

}  // namespace tamrel::projectdocumentexport
