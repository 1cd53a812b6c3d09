/*
 * Makes a PDF record out of an online document in three steps: download the converted bytes, store
 * them as an upload, insert the draft. The insert comes last because it needs the stored file's
 * URL. File and row share no transaction, so a failed insert is undone by removing the file.
 */
#include "internal/usecase/projectdocumentexport/projectdocumentexport.hpp"

#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::projectdocumentexport {

std::string exportedPDFName(std::string_view source_name) {
  std::string name(utils::TrimSpace(source_name));
  if (name.empty()) name = "在线文档";
  const size_t sep = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  // A dot counts only after the last separator: in "v1.2/x" it stands at 2 and the slash at 4, so
  // nothing is cut.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    std::string ext = name.substr(dot);
    for (char& ch : ext) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (ext == ".pdf") return name;
    name.resize(dot);
  }
  return name + ".pdf";
}

model::ProjectDocument UseCase::ExportPDF(const Ctx& ctx, const model::ProjectDocument& source,
                                          uint64_t user_id, std::string_view address) {
  const std::string pdf = docserver_.FetchConvertedPDF(ctx, address);
  const std::string url = attachmentcrud::SaveUploadBytes(pdf, ".pdf");
  const std::string name = exportedPDFName(source.name);
  // Creator stays empty, so the record names the exporting user and not the source's creator.
  projectdocumentcrud::DocInput in;
  in.Category = source.category;
  in.Name = name;
  in.Code = name;
  in.CreateMode = projectdocumentcrud::kModeUpload;
  in.FileURL = url;
  in.CertType = source.cert_type;
  in.Size = ucbase::FormatFileSize(static_cast<int64_t>(pdf.size()));
  try {
    return docs_.CreateProjectDocument(ctx, source.project_id, user_id, in);
  } catch (...) {
    try {
      attachmentcrud::RemoveFiles({url});
    } catch (const std::exception&) {
      // The insert's failure is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the insert's exception.
    throw;
  }
}

}  // namespace tamrel::projectdocumentexport
