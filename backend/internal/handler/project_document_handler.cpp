/*
 * Manages a project's documents: plain records, documents created online from a template, uploaded
 * files opened for editing, and PDF export. Requests pass the access gate first, and changes also
 * need a project that is not yet accepted. A document edited online lives in two places, the
 * database record and a stored copy named by the record's oss_key. The copy is created before the
 * record points to it and removed after the record is gone, so a failure between the two can leave
 * a spare copy but no record pointing to nothing.
 */
#include "internal/handler/project_document_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/project_access.hpp"
#include "internal/handler/query.hpp"
#include "internal/logger/logger.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/model/project_document.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/docx/inject.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::handler {
namespace {

using model::ProjectDocument;
using projectdocumentcrud::DocInput;

constexpr std::string_view kNotConfigured = "OnlyOffice 在线文档功能未配置";
constexpr std::string_view kDefaultDocName = "在线文档";

// Changes the bytes A to Z only, whatever the locale, so the UTF-8 bytes of Chinese names stay
// intact.
std::string lowerASCII(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The extension of the last path element ("." included), or "".
std::string_view extensionOf(std::string_view s) {
  // A dot counts only after the last separator: "v1.2/plan" has no extension, "v1.2/plan.docx" has
  // ".docx". The result is a view into the argument and must not outlive it.
  const size_t sep = s.find_last_of("/\\");
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return s.substr(dot);
}

// "/uploads/a.docx?v=2#top" becomes "/uploads/a.docx". When a mark is missing, find gives npos and
// substr keeps the whole text.
std::string_view cutQuery(std::string_view url) {
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  return utils::TrimSpace(url);
}

// docReq; answers 10001 and gives false when the body does not bind.
bool bindDoc(http::Context& c, DocInput* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  // Stops at the first member of a wrong type, so `in` may be partly filled when this gives false.
  // The stored copy's key is not among the members read.
  const bool ok = readText(o, "category", &in->Category) && readText(o, "name", &in->Name) &&
                  readText(o, "create_mode", &in->CreateMode) &&
                  readText(o, "content", &in->Content) && readText(o, "file_url", &in->FileURL) &&
                  readText(o, "code", &in->Code) && readText(o, "cert_type", &in->CertType) &&
                  readText(o, "size", &in->Size) && readText(o, "creator", &in->Creator);
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

// 10005 "<what failed>: <why>"; a failure of the database says only that (FailInternal).
void failWith(http::Context& c, std::string_view prefix, const std::exception& e) {
  if (sql::IsDatabaseError(e)) {
    response::FailInternal(c, e);
    return;
  }
  response::FailMsg(c, constants::kCodeInternal, std::string(prefix) + e.what());
}

// Loads the document: a missing one answers 10004, another failure 10005.
bool loadDocument(http::Context& c, projectdocumentcrud::ProjectDocumentCrud& docs, uint64_t id,
                  ProjectDocument* out) {
  try {
    *out = docs.FindProjectDocument(c.ctx(), id);
    return true;
  } catch (const std::exception& e) {
    if (errors::Is(e, orm::kErrRecordNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
    return false;
  }
}

// A stored copy that no record refers to is removed again; a failure is only logged.
void deleteStoredDoc(http::Context& c, const onlyoffice::Service& docserver,
                     const std::string& key, std::string_view message) {
  // Writes nothing to the reply, since the callers answer the request themselves and a failed
  // clean-up must not change that answer.
  try {
    docserver.DeleteDoc(c.ctx(), key);
  } catch (const std::exception& e) {
    logger::FromContext(c.ctx()).Warn(message, {{"oss_key", key}, logger::Err(e)});
  }
}

}  // namespace

// The document's name wins and the address is only the fallback: "Plan.DOCX" gives ".docx"; "Plan"
// with "/uploads/x.PDF?v=1" gives ".pdf". Lower case lets callers compare with ".docx" directly.
std::string projectDocExt(std::string_view name, std::string_view file_url) {
  std::string_view ext = extensionOf(utils::TrimSpace(name));
  if (ext.empty()) ext = extensionOf(cutQuery(file_url));
  return lowerASCII(std::string(ext));
}

// "报告" becomes "报告.docx", "a.pdf" stays as it is, and a blank name becomes "在线文档.docx".
std::string onlyOfficeTitle(std::string_view name) {
  std::string title(utils::TrimSpace(name));
  if (title.empty()) title = kDefaultDocName;
  if (extensionOf(title).empty()) title += ".docx";
  return title;
}

// Code "P01" and base "合同" give "P01-合同"; with a blank code the base stands alone, without the
// dash.
std::string buildDefaultOnlineDocName(std::string_view code, std::string_view base) {
  std::string b(utils::TrimSpace(base));
  if (b.empty()) b = kDefaultDocName;
  std::string_view cd = utils::TrimSpace(code);
  return cd.empty() ? b : std::string(cd) + "-" + b;
}

// Maps an upload's address to a file directly in the uploads folder. Only the last path element is
// used, so "/x/y/a.docx?v=1" gives "a.docx" in that folder whatever the directories before it.
// Throws when nothing usable is left.
std::string uploadLocalPath(std::string_view file_url) {
  std::string_view url = cutQuery(file_url);
  if (url.empty()) throw Error("缺少上传文件地址");
  const size_t sep = url.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? url : url.substr(sep + 1);
  // An empty segment (an address ending in a separator) names the folder, not a file.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) {
    // Besides the empty name, "." and each name containing ".." are refused, so the joined path
    // cannot leave the folder.
    throw Error("上传文件地址不合法");
  }
  return std::string(attachmentcrud::kUploadsDir) + "/" + std::string(name);
}

bool ProjectDocumentHandler::RequireOnlineDoc(http::Context& c) {
  if (docserver_.Enabled()) return true;
  response::FailMsg(c, constants::kCodeInternal, kNotConfigured);
  return false;
}

// Access is checked first, so a user without a grant is not told the project's status. The second
// gate looks the project up again by itself.
bool ProjectDocumentHandler::authorizeWrite(http::Context& c, uint64_t doc_id) {
  return authorizeDocument(c, projects_, doc_id) && ensureDocumentWritable(c, projects_, doc_id);
}

void ProjectDocumentHandler::List(http::Context& c) {
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id)) return;
  static const std::vector<TextFilter> kFilters = {
      EqualFilter<model::ProjectDocument>("category", {"category"}, "文档分类")};
  // Answers the request itself when the filter value is refused.
  if (!checkTextFilters(c, kFilters)) return;
  try {
    response::OKStreamed(c, docs_.FindProjectDocuments(c.ctx(), project_id,
                                               std::string(c.Query("category"))));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectDocumentHandler::Create(http::Context& c) {
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id) ||
      !assertProjectWritable(c, projects_, project_id)) {
    return;
  }
  DocInput in;
  if (!bindDoc(c, &in)) return;
  // A plain record starts without a stored copy. Only CreateOnline and importUpload attach a key,
  // each to a copy it has just made.
  in.OssKey.clear();
  try {
    response::OK(c, docs_.CreateProjectDocument(c.ctx(), project_id, middleware::UserID(c), in));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ProjectDocumentHandler::ListTemplates(http::Context& c) {
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id)) return;
  // Trimmed before the test, so a category of blanks counts as missing.
  const std::string category(utils::TrimSpace(c.Query("category")));
  if (category.empty()) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  const std::optional<uint64_t> org = middleware::OrgID(c);
  // The templates belong to an organisation; the test also makes *org below valid.
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  try {
    response::OK(c, templates_.EnabledTemplates(c.ctx(), *org, category));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// Works in a fixed order: choose the template, read the project code and the template bytes,
// prepare the tables, store the copy, and write the record last. Until the copy is stored, a
// failure can simply return, as there is nothing to undo.
void ProjectDocumentHandler::CreateOnline(http::Context& c) {
  const uint64_t project_id = pathID(c);
  if (!authorizeProject(c, projects_, project_id) ||
      !assertProjectWritable(c, projects_, project_id)) {
    return;
  }
  std::string category, cert_type, template_key;
  {
    boost::json::object o;
    if (!bindObject(c, &o)) return;
    // Only the category is required; an empty template_key is a valid choice when the category has
    // no enabled templates.
    if (!readText(o, "category", &category) || !readText(o, "cert_type", &cert_type) ||
        !readText(o, "template_key", &template_key) || category.empty()) {
      response::Fail(c, constants::kCodeInvalidParams);
      return;
    }
  }
  const std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  std::vector<documenttemplateconfigcrud::Template> enabled;
  try {
    enabled = templates_.EnabledTemplates(c.ctx(), *org, category);
  } catch (const std::exception& e) {
    failWith(c, "读取在线文档模板失败: ", e);
    return;
  }
  const std::string key(utils::TrimSpace(template_key));
  std::string base_name;
  // Three cases: with templates enabled, the key must match one of them and its name is used; with
  // none enabled, a key is refused; with neither, the document is named after the category.
  if (!enabled.empty()) {
    const documenttemplateconfigcrud::Template* chosen = nullptr;
    for (const auto& t : enabled) {
      if (t.key == key) {
        chosen = &t;
        break;
      }
    }
    // Also reached when no key was sent although templates exist, hence the request to choose one.
    if (chosen == nullptr) {
      response::FailMsg(c, constants::kCodeInvalidParams, "请选择已开通的模板");
      return;
    }
    base_name = chosen->name;
  } else if (!key.empty()) {
    response::FailMsg(c, constants::kCodeInvalidParams,
                      "该模板未开通,请先在系统配置 → 模板配置中开通");
    return;
  } else {
    base_name = std::string(utils::TrimSpace(category));
  }

  // The project's code becomes the front part of the document's name.
  std::string code;
  try {
    code = projects_.FindProject(c.ctx(), project_id).project.code;
  } catch (const std::exception& e) {
    failWith(c, "读取项目信息失败: ", e);
    return;
  }
  std::string data;
  try {
    // When no template is enabled the key is empty here, and the same call supplies the starting
    // bytes.
    data = templates_.ReadTemplate(c.ctx(), *org, key);
  } catch (const std::exception& e) {
    // An enabled template whose file is gone is something the user can mend, so it is told apart
    // from a read failure.
    if (errors::Is(e, documenttemplateconfigcrud::kErrTemplateNotFound)) {
      response::FailMsg(c, constants::kCodeInvalidParams, "模板文件不存在，请重新上传模板");
    } else {
      failWith(c, "读取在线文档模板失败: ", e);
    }
    return;
  }
  const std::string name = buildDefaultOnlineDocName(code, base_name);
  std::string oss_key;
  try {
    oss_key = docserver_.NewFileKey(name);
  } catch (const std::exception& e) {
    failWith(c, "创建在线文档失败: ", e);
    return;
  }
  onlyoffice::Transform transform;
  // Only the application category has tables filled in from project data; for the others the
  // transform stays as default-constructed.
  if (category == projectdocumentcrud::kApplicationCategory) {
    docx::Plan plan;
    try {
      // Built before the copy is stored, so a failure here leaves nothing behind.
      plan.Sections = tables_.Build(c.ctx(), project_id);
    } catch (const std::exception& e) {
      failUsecase(c, e);
      return;
    }
    // The plan is moved into the function object, which then owns it and does not depend on the
    // local variable in this block.
    transform = [plan = std::move(plan)](std::string_view bytes) {
      return docx::Apply(bytes, plan);
    };
  }
  try {
    docserver_.CreateDocFromTemplateData(c.ctx(), oss_key, data, transform);
  } catch (const std::exception& e) {
    failWith(c, "创建在线文档失败: ", e);
    return;
  }
  DocInput in;
  in.Category = category;
  // The generated name, the same one the key was made from; a name in the request body is not
  // read.
  in.Name = name;
  in.CreateMode = projectdocumentcrud::kModeOnline;
  in.CertType = cert_type;
  in.OssKey = oss_key;
  try {
    response::OK(c, docs_.CreateProjectDocument(c.ctx(), project_id, middleware::UserID(c), in));
  } catch (const std::exception& e) {
    // The copy exists but no record holds its key, so this is the last chance to find and remove
    // it.
    deleteStoredDoc(c, docserver_, oss_key, "cleanup blank onlyoffice doc failed");
    response::FailInternal(c, e);
  }
}

void ProjectDocumentHandler::Update(http::Context& c) {
  const uint64_t id = docID(c);
  // Comes before the body is read, so a refused request costs no parsing.
  if (!authorizeWrite(c, id)) return;
  DocInput in;
  if (!bindDoc(c, &in)) return;
  replyWith(c, [&] { return docs_.UpdateProjectDocument(c.ctx(), id, in); });
}

void ProjectDocumentHandler::Delete(http::Context& c) {
  const uint64_t id = docID(c);
  if (!authorizeWrite(c, id)) return;
  // Loaded before the deletion because the key of the stored copy is gone with the record.
  ProjectDocument doc;
  try {
    doc = docs_.FindProjectDocument(c.ctx(), id);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  try {
    docs_.DeleteProjectDocument(c.ctx(), id);
  } catch (const std::exception& e) {
    failUsecase(c, e);
    return;
  }
  // Runs only once the record is deleted: had that failed, the document would still need its copy.
  // Documents without a key have no copy to remove.
  if (!doc.oss_key.empty() && docserver_.Enabled()) {
    deleteStoredDoc(c, docserver_, doc.oss_key, "delete onlyoffice doc from oss failed");
  }
  replyDeleted(c);
}

void ProjectDocumentHandler::Finalize(http::Context& c) {
  const uint64_t id = docID(c);
  // The same gate as for edits, so documents of an accepted project can be neither finalised nor
  // reopened.
  if (!authorizeWrite(c, id)) return;
  replyWith(c, [&] { return docs_.Finalize(c.ctx(), id); });
}

void ProjectDocumentHandler::Unfinalize(http::Context& c) {
  const uint64_t id = docID(c);
  if (!authorizeWrite(c, id)) return;
  replyWith(c, [&] { return docs_.Unfinalize(c.ctx(), id); });
}

// Makes an uploaded .docx editable on its first opening: copies the file into the document store
// and saves the new key in the record. On success `doc` carries the key; on false the reply is
// written.
bool ProjectDocumentHandler::importUpload(http::Context& c, ProjectDocument& doc,
                                          std::string_view ext, bool read_only) {
  if (doc.create_mode != projectdocumentcrud::kModeUpload || ext != ".docx") {
    response::FailMsg(c, constants::kCodeNotFound, "该文档不支持在线编辑");
    return false;
  }
  // The import changes the record, so it is not done for a read-only opening; documents imported
  // earlier can still be viewed.
  if (read_only) {
    response::FailMsg(c, constants::kCodeInvalidParams, "项目已验收后仅支持查看已转换的在线文档");
    return false;
  }
  std::string path;
  try {
    path = uploadLocalPath(doc.file_url);
  } catch (const std::exception&) {
    response::FailMsg(c, constants::kCodeInvalidParams, "上传文档地址无效");
    return false;
  }
  // Cuts the extension: "报告.docx" gives "报告", and ".docx" alone gives an empty text.
  auto stem = [](std::string_view s) {
    std::string_view ext = extensionOf(s);
    return std::string(s.substr(0, s.size() - ext.size()));
  };
  std::string key_name = stem(utils::TrimSpace(doc.name));
  // For a name with nothing before its extension, the file's own name is used. uploadLocalPath
  // joins folder and name with "/", so rfind finds one.
  if (key_name.empty()) key_name = stem(path.substr(path.rfind('/') + 1));
  std::string key;
  try {
    key = docserver_.NewFileKey(key_name);
    docserver_.CreateDocFromLocalFile(c.ctx(), key, path);
  } catch (const std::exception& e) {
    failWith(c, "准备在线编辑失败: ", e);
    return false;
  }
  try {
    // The copy must exist before the record names it; if this write fails, the copy is removed
    // again.
    docs_.BindOssKey(c.ctx(), doc.id, key);
  } catch (const std::exception& e) {
    deleteStoredDoc(c, docserver_, key, "cleanup imported onlyoffice doc failed");
    response::FailInternal(c, e);
    return false;
  }
  // Lets the caller go on with the object it has, without loading it again.
  doc.oss_key = key;
  return true;
}

void ProjectDocumentHandler::OnlyOfficeConfig(http::Context& c) {
  const uint64_t id = docID(c);
  if (!authorizeDocument(c, projects_, id)) return;
  if (!docserver_.Enabled()) {
    response::FailMsg(c, constants::kCodeInternal, kNotConfigured);
    return;
  }
  ProjectDocument doc;
  if (!loadDocument(c, docs_, id, &doc)) return;
  // Worked out once and used twice: for the import and for the test of the document's kind.
  const std::string ext = projectDocExt(doc.name, doc.file_url);
  bool read_only = doc.status == projectdocumentcrud::kStatusFinal;
  try {
    // Either condition is enough: a final document in an open project is read-only, and so is a
    // draft in an accepted one. The project gate for writes is not used because it would refuse
    // viewing as well.
    read_only = projects_.FindProject(c.ctx(), doc.project_id).project.status ==
                    projectcrud::kStatusAccepted ||
                read_only;
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  // The import runs only for documents without a key, so a second opening reuses the copy made by
  // the first.
  if (doc.oss_key.empty() && !importUpload(c, doc, ext, read_only)) return;
  // Repeats the test of the kind for documents that already had a key and so skipped importUpload.
  const bool online = doc.create_mode == projectdocumentcrud::kModeOnline ||
                      (doc.create_mode == projectdocumentcrud::kModeUpload && ext == ".docx");
  if (!online) {
    response::FailMsg(c, constants::kCodeNotFound, "该文档不支持在线编辑");
    return;
  }
  // Skipped for a read-only opening, which therefore leaves the record untouched.
  if (!read_only) {
    try {
      docs_.TouchUpdatedAt(c.ctx(), doc.id);
    } catch (const std::exception& e) {
      response::FailInternal(c, e);
      return;
    }
  }
  const uint64_t uid = middleware::UserID(c);
  std::string config;
  try {
    // User id 0 is passed on as an empty text and not as "0", so it is not taken for a real user.
    config = docserver_.FetchEditorConfig(c.ctx(), doc.oss_key, onlyOfficeTitle(doc.name),
                                          uid == 0 ? "" : std::to_string(uid),
                                          docs_.UserName(c.ctx(), uid), read_only);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  response::OK(c, [&](json::Writer& w) {
    // The gateway's configuration goes to the editor exactly as it came (the service
    // has checked that it is JSON).
    w.BeginObject()
        .Key("config")
        .Raw(config)
        .Member("docserver_base", docserver_.GatewayBase())
        .Member("readonly", read_only)
        .EndObject();
  });
}

void ProjectDocumentHandler::ExportPDF(http::Context& c) {
  const uint64_t id = docID(c);
  if (!authorizeDocument(c, projects_, id)) return;
  ProjectDocument source;
  if (!loadDocument(c, docs_, id, &source)) return;
  // Needs the loaded document for its project id, so it cannot move ahead of loadDocument.
  if (!assertProjectWritable(c, projects_, source.project_id)) return;
  std::string url;
  {
    boost::json::object o;
    if (!bindObject(c, &o)) return;
    // The trimmed text serves only for the test; the address is passed on exactly as received.
    if (!readText(o, "url", &url) || utils::TrimSpace(url).empty()) {
      response::Fail(c, constants::kCodeInvalidParams);
      return;
    }
  }
  try {
    response::OK(c, exports_.ExportPDF(c.ctx(), source, middleware::UserID(c), url));
  } catch (const std::exception& e) {
    // The two known failures get fixed texts; only the rest is logged, with the document id, and
    // left to failUsecase.
    if (errors::Is(e, onlyoffice::kErrPDFURL)) {
      response::FailMsg(c, constants::kCodeInvalidParams, "PDF 下载地址不合法，请重试");
    } else if (errors::Is(e, onlyoffice::kErrNotConfigured)) {
      response::FailMsg(c, constants::kCodeInternal, kNotConfigured);
    } else {
      logger::FromContext(c.ctx()).Warn("export project document pdf failed",
                                        {{"doc_id", id}, logger::Err(e)});
      failUsecase(c, e);
    }
  }
}

void RegisterProjectDocumentRoutes(const http::Group& gated, ProjectDocumentHandler& h) {
  const http::RouteOptions body{kJSONBodyLimit};
  // Ties a member function to the handler by reference, so the handler must outlive the routes.
  // The name passed in labels the step.
  auto step = [&h](std::string name, void (ProjectDocumentHandler::*fn)(http::Context&)) {
    return http::Step{"ProjectDocumentHandler." + name,
                      [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  // RequireOnlineDoc has already answered when it gives false; Abort then keeps the next step from
  // running.
  const http::Step online{"ProjectDocumentHandler.RequireOnlineDoc", [&h](http::Context& c) {
                            if (!h.RequireOnlineDoc(c)) c.Abort();
                          }};
  gated.GET("/projects/:id/documents", {step("List", &ProjectDocumentHandler::List)});
  gated.GET("/projects/:id/document-templates",
            {online, step("ListTemplates", &ProjectDocumentHandler::ListTemplates)});
  gated.POST("/projects/:id/documents", {step("Create", &ProjectDocumentHandler::Create)}, body);
  // With `online` in front, a server without the document service refuses before the project is
  // even looked up.
  gated.POST("/projects/:id/documents/online",
             {online, step("CreateOnline", &ProjectDocumentHandler::CreateOnline)}, body);
  gated.PUT("/documents/:docId", {step("Update", &ProjectDocumentHandler::Update)}, body);
  gated.DELETE("/documents/:docId", {step("Delete", &ProjectDocumentHandler::Delete)}, body);
  gated.POST("/documents/:docId/finalize", {step("Finalize", &ProjectDocumentHandler::Finalize)},
             body);
  gated.POST("/documents/:docId/unfinalize",
             {step("Unfinalize", &ProjectDocumentHandler::Unfinalize)}, body);
  // Has no `online` step: the handler makes that test itself after the access gate, so a user
  // without access gets the access refusal first.
  gated.GET("/documents/:docId/onlyoffice-config",
            {step("OnlyOfficeConfig", &ProjectDocumentHandler::OnlyOfficeConfig)});
  gated.POST("/documents/:docId/export-pdf", {step("ExportPDF", &ProjectDocumentHandler::ExportPDF)},
             body);
}

}  // namespace tamrel::handler
