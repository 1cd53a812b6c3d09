#pragma once
// The routes of a project's documents: list, register an upload, update, delete,
// finalise and revert; with the online-document service also the enabled templates of a
// category, online creation (the application document filled with the project's tables),
// the editor configuration and saving as PDF.
#include <string>
#include <string_view>

#include "internal/onlyoffice/service.hpp"
#include "internal/usecase/documenttemplateconfigcrud/documenttemplateconfigcrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "internal/usecase/projectdocumentcrud/projectdocumentcrud.hpp"
#include "internal/usecase/projectdocumentexport/projectdocumentexport.hpp"
#include "internal/usecase/projectreportfill/projectreportfill.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class ProjectDocumentHandler {
 public:
  ProjectDocumentHandler(projectdocumentcrud::ProjectDocumentCrud& docs,
                         projectcrud::ProjectCrud& projects, const onlyoffice::Service& docserver,
                         projectdocumentexport::UseCase& exports,
                         projectreportfill::UseCase& tables,
                         documenttemplateconfigcrud::UseCase& templates)
      : docs_(docs),
        projects_(projects),
        docserver_(docserver),
        exports_(exports),
        tables_(tables),
        templates_(templates) {}

  // The route gate of template listing and online creation: 10005 "OnlyOffice
  // 在线文档功能未配置" without document storage.
  bool RequireOnlineDoc(http::Context& c);

  // GET, POST "/projects/:id/documents".
  void List(http::Context& c);
  void Create(http::Context& c);
  // GET "/projects/:id/document-templates", POST "/projects/:id/documents/online".
  void ListTemplates(http::Context& c);
  void CreateOnline(http::Context& c);
  // PUT, DELETE "/documents/:docId"; POST ".../finalize", ".../unfinalize".
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void Finalize(http::Context& c);
  void Unfinalize(http::Context& c);
  // GET "/documents/:docId/onlyoffice-config"; POST "/documents/:docId/export-pdf".
  void OnlyOfficeConfig(http::Context& c);
  void ExportPDF(http::Context& c);

 private:
  // Document access, then the document's project writable.
  bool authorizeWrite(http::Context& c, uint64_t doc_id);
  // The first opening of an uploaded .docx copies it into document storage and binds
  // the key; false when it answered a refusal.
  bool importUpload(http::Context& c, model::ProjectDocument& doc, std::string_view ext,
                    bool read_only);

  projectdocumentcrud::ProjectDocumentCrud& docs_;
  projectcrud::ProjectCrud& projects_;
  const onlyoffice::Service& docserver_;
  projectdocumentexport::UseCase& exports_;
  projectreportfill::UseCase& tables_;
  documenttemplateconfigcrud::UseCase& templates_;
};

void RegisterProjectDocumentRoutes(const http::Group& gated, ProjectDocumentHandler& h);

// The lower-case extension of a document ("." included, "" for none): of its trimmed
// name, else of its file address cut at the first "?" and then the first "#".
std::string projectDocExt(std::string_view name, std::string_view file_url);
// The editor's title: the trimmed name ("在线文档" when empty), ".docx" appended when it
// has no extension.
std::string onlyOfficeTitle(std::string_view name);
// "<code>-<base>" of the trimmed parts; an empty base is "在线文档", an empty code leaves
// the base alone.
std::string buildDefaultOnlineDocName(std::string_view code, std::string_view base);
// The stored upload behind a file address, inside the uploads folder. Throws
// "缺少上传文件地址" for an empty address and "上传文件地址不合法" for a last segment that is
// "." or holds "..".
std::string uploadLocalPath(std::string_view file_url);

}  // namespace tamrel::handler
