/*
 * Answers the template-library requests of the administration. Each handler checks system_config
 * first, then settles the company, the template id and the body as its route needs, and only then
 * calls the library. The helpers for these steps answer a failure themselves and return false or
 * nothing, so a handler must return at once and not reply again. Errors thrown by the library are
 * turned into codes through a small table given at the call. Save differs in taking its company
 * from the JSON body instead of the query.
 */
#include "internal/handler/document_template_config_handler.hpp"

#include <boost/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/upload.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {
namespace {

namespace lib = documenttemplateconfigcrud;
using lib::Template;

// Used both when the whole request exceeds kTemplateUploadBodyLimit and when the file alone
// exceeds kMaxTemplateBytes, so the user reads the same text whichever limit is hit.
constexpr std::string_view kTooLargeMessage = "模板文件不能超过 20MB";
constexpr std::string_view kDocxMime =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// The company of a request: "org_id" when given (0: no company, taken without a check;
// another id must be one of the user's companies), else the current one, else 0. Gives
// none once it has answered.
std::optional<uint64_t> documentTemplateOrgID(http::Context& c, middleware::OrganizationLookup& orgs) {
  std::string_view text = utils::TrimSpace(c.Query("org_id"));
  if (text.empty()) return middleware::OrgID(c).value_or(0);
  uint64_t id = 0;
  try {
    id = utils::ParseUint(text);
  } catch (const std::exception&) {
    // An unreadable org_id is refused rather than replaced by the current company; otherwise a
    // mistyped id would act on a company the user did not name.
    response::Fail(c, constants::kCodeInvalidParams);
    return std::nullopt;
  }
  if (id == 0) return uint64_t{0};
  if (!requireOrgMember(c, orgs, id)) return std::nullopt;
  return id;
}

// The trimmed ":id" as a number above 0; answers 10001 otherwise.
std::optional<uint64_t> documentTemplateID(http::Context& c) {
  uint64_t id = ParseID(utils::TrimSpace(c.Param("id")));
  if (id == 0) {
    response::Fail(c, constants::kCodeInvalidParams);
    return std::nullopt;
  }
  return id;
}

// The part "file" of a template upload, at most `limit` bytes, as a .docx file.
bool readDocxTemplateUpload(http::Context& c, const http::MultipartForm& form, int64_t limit,
                            std::string* name, std::string* data) {
  // The cheap checks come first: presence, extension, declared size, and only then the content. A
  // refused name or size costs no read of the file.
  const http::FormFile* file = form.File("file");
  if (file == nullptr) {
    response::Fail(c, constants::kCodeFileMissing);
    return false;
  }
  const std::string lower = utils::LowerASCII(file->filename);
  const size_t dot = lower.rfind('.');
  // Only the text from the last dot counts, in any ASCII case: "A.DOCX" passes, "a.docx.zip" does
  // not.
  if (dot == std::string::npos || lower.substr(dot) != ".docx") {
    response::FailMsg(c, constants::kCodeInvalidParams, "模板只支持 .docx 文件");
    return false;
  }
  // limit must not be negative, because the cast would turn it into a huge bound.
  if (file->size() > static_cast<uint64_t>(limit)) {
    response::FailMsg(c, constants::kCodeInvalidParams, kTooLargeMessage);
    return false;
  }
  // The content goes into a local first, so *name and *data stay untouched on every path that
  // returns false.
  std::string bytes;
  try {
    bytes = file->ReadAll();
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return false;
  }
  // Checked again on the bytes really read, so the limit does not rest on the reported size alone.
  if (bytes.size() > static_cast<uint64_t>(limit)) {
    response::FailMsg(c, constants::kCodeInvalidParams, kTooLargeMessage);
    return false;
  }
  // A .docx is a ZIP archive, and these four bytes open its first entry. The library can still
  // refuse the file later with kErrInvalidTemplateFile.
  if (bytes.size() <= 3 || bytes.compare(0, 4, std::string_view("PK\x03\x04", 4)) != 0) {
    response::FailMsg(c, constants::kCodeInvalidParams, "文件不是有效的 .docx 模板");
    return false;
  }
  // The file name without directories (the parser already cut at "/" and "\") and
  // without its extension.
  std::string_view base = file->filename;
  if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  // Cuts at the last dot, so "report.v2.docx" becomes "report.v2". The earlier extension check
  // guarantees that there is a dot.
  if (size_t ext = base.rfind('.'); ext != std::string_view::npos) base = base.substr(0, ext);
  *name = std::string(base);
  *data = std::move(bytes);
  return true;
}

// Holds a pointer and a view, not copies, so the error object and the text must outlive the entry.
// The entries here point at the library's own error constants and at literals.
struct Mapping {
  const ErrorKind* kind;
  constants::ErrCode code;
  std::string_view message;  // empty: the code's table message
};

// Answers the use-case error by the route's table; other errors are 10005 with their text.
void failTemplate(http::Context& c, const std::exception& e, std::initializer_list<Mapping> table) {
  // The first entry that matches decides the reply, so a narrower error kind would have to stand
  // before a wider one.
  for (const Mapping& m : table) {
    if (!errors::Is(e, *m.kind)) continue;
    if (m.message.empty()) {
      response::Fail(c, m.code);
    } else {
      response::FailMsg(c, m.code, m.message);
    }
    return;
  }
  response::FailInternal(c, e);
}

// The two entries shared by several routes. A missing template is answered with the text belonging
// to its code, an invalid file with the library's own text.
const Mapping kNotFound{&lib::kErrTemplateNotFound, constants::kCodeNotFound, ""};
const Mapping kInvalidFile{&lib::kErrInvalidTemplateFile, constants::kCodeInvalidParams,
                           lib::kErrInvalidTemplateFile.text};

// A JSON list of texts; absent or null leaves it empty.
bool readTextList(const boost::json::object& o, std::string_view key, std::vector<std::string>* out) {
  // Appends to *out without clearing it. For ["a", 3] it returns false with "a" already added, so
  // the caller must drop the list on failure, as Save does.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_array()) return false;
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string()) return false;
    out->emplace_back(v.get_string());
  }
  return true;
}

}  // namespace

void DocumentTemplateConfigHandler::Catalog(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::optional<uint64_t> org = documentTemplateOrgID(c, orgs_);
  if (!org) return;
  // Both reads finish before the reply begins, so a failure in either can still be answered as an
  // error. The company may be 0 here and is passed on like any other.
  std::set<std::string> enabled;
  std::vector<Template> templates;
  try {
    enabled = library_.EnabledKeys(c.ctx(), *org);
    templates = library_.Library(c.ctx(), *org);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  response::OK(c, [&](json::Writer& w) {
    w.BeginObject().Member("org_id", *org).Key("categories").BeginArray();
    for (const auto& cat : lib::Categories()) lib::WriteJSON(w, cat);
    w.EndArray().Key("templates").BeginArray();
    for (const Template& t : templates) {
      w.BeginObject();
      lib::WriteMembers(w, t);
      // The enable state is not part of the template itself; it is joined in here by looking up
      // the key in the company's enabled set.
      w.Member("enabled", enabled.count(t.key) > 0).EndObject();
    }
    w.EndArray().EndObject();
  });
}

void DocumentTemplateConfigHandler::Save(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  boost::json::object body;
  std::optional<uint64_t> org_member;
  std::vector<std::string> keys;
  if (!bindObject(c, &body)) return;
  if (!readID(body, "org_id", &org_member) || !readTextList(body, "template_keys", &keys)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  uint64_t org = org_member.value_or(0);
  // An org_id that is absent or 0 means the current company. Unlike in the query form, 0 never
  // stands for "no company" here, so after the next check the membership test always has a real
  // id.
  if (org == 0) org = middleware::OrgID(c).value_or(0);
  if (org == 0) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  if (!requireOrgMember(c, orgs_, org)) return;
  // The transparent std::less<> allows the lookup by string_view below without building a string
  // for each key.
  std::set<std::string, std::less<>> known;
  try {
    for (const Template& t : library_.Library(c.ctx(), org)) known.insert(t.key);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  // Every key is checked before anything is replaced, so one unknown key refuses the whole save
  // and is named in the message. An empty list passes and is handed to Replace as it is.
  for (const std::string& k : keys) {
    std::string_view key = utils::TrimSpace(k);
    if (!known.count(key)) {
      response::FailMsg(c, constants::kCodeInvalidParams,
                        "模板不存在或已下线：" + std::string(key));
      return;
    }
  }
  std::set<std::string> enabled;
  try {
    library_.Replace(c.ctx(), org, middleware::UserID(c), keys);
  } catch (const std::exception& e) {
    // The library may still report an unknown template after the check above. It is answered as a
    // bad parameter, not as 10004, because the key came from the body and not from the path.
    failTemplate(c, e,
                 {{&lib::kErrTemplateNotFound, constants::kCodeInvalidParams,
                   lib::kErrTemplateNotFound.text},
                  {&lib::kErrOrgNotFound, constants::kCodeNotFound, ""}});
    return;
  }
  try {
    // Read back so that the reply shows the stored set and not an echo of the request. A failure
    // here is answered as an error although Replace has already returned.
    enabled = library_.EnabledKeys(c.ctx(), org);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  response::OK(c, [&](json::Writer& w) {
    w.BeginObject().Member("org_id", org).Key("template_keys").BeginArray();
    for (const std::string& k : enabled) w.String(k);  // a std::set is in byte order
    w.EndArray().EndObject();
  });
}

void DocumentTemplateConfigHandler::Upload(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::optional<uint64_t> org = documentTemplateOrgID(c, orgs_);
  if (!org) return;
  // documentTemplateOrgID lets 0 through, but an uploaded template needs a company to belong to.
  if (*org == 0) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请先选择公司");
    return;
  }
  http::MultipartForm form;
  if (!parseMultipartWithinLimit(c, kTemplateUploadBodyLimit, kTooLargeMessage, &form)) return;
  // Tested before the category so that a request lacking both is told about the file first.
  // readDocxTemplateUpload repeats the test because ReplaceFile relies on it.
  if (form.File("file") == nullptr) {
    response::Fail(c, constants::kCodeFileMissing);
    return;
  }
  std::optional<lib::Category> category = lib::FindCategory(form.Value("category"));
  if (!category) {
    response::FailMsg(c, constants::kCodeInvalidParams, "请选择文档分类");
    return;
  }
  lib::UploadInput in;
  if (!readDocxTemplateUpload(c, form, lib::kMaxTemplateBytes, &in.Name, &in.Data)) return;
  // Takes the key of the category that was found, not the text of the form.
  in.Category = category->key;
  in.Remark = std::string(utils::TrimSpace(form.Value("remark")));
  in.UserID = middleware::UserID(c);
  try {
    response::OK(c, library_.Upload(c.ctx(), *org, in));
  } catch (const std::exception& e) {
    // An unknown company is an internal error here, while Save answers the same error as not
    // found.
    failTemplate(c, e,
                 {kInvalidFile,
                  {&lib::kErrCategoryNotFound, constants::kCodeInvalidParams,
                   lib::kErrCategoryNotFound.text},
                  {&lib::kErrOrgNotFound, constants::kCodeInternal, lib::kErrOrgNotFound.text}});
  }
}

void DocumentTemplateConfigHandler::Download(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::optional<uint64_t> org = documentTemplateOrgID(c, orgs_);
  if (!org) return;
  std::optional<uint64_t> id = documentTemplateID(c);
  if (!id) return;
  std::pair<std::string, std::string> file;
  try {
    file = library_.File(c.ctx(), *org, *id);
  } catch (const std::exception& e) {
    failTemplate(c, e, {kNotFound});
    return;
  }
  // nosniff tells browsers to keep to the declared type. The filename* form carries a
  // percent-encoded UTF-8 name, so a Chinese template name survives in the header.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Disposition",
              "attachment; filename*=UTF-8''" + EscapeDispositionName(file.first));
  c.Data(200, kDocxMime, std::move(file.second));
}

void DocumentTemplateConfigHandler::ReplaceFile(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  // A company of 0 is not refused here, nor in Download, UpdateRemark and Delete; the library
  // decides what it finds for it.
  std::optional<uint64_t> org = documentTemplateOrgID(c, orgs_);
  if (!org) return;
  std::optional<uint64_t> id = documentTemplateID(c);
  if (!id) return;
  http::MultipartForm form;
  if (!parseMultipartWithinLimit(c, kTemplateUploadBodyLimit, kTooLargeMessage, &form)) return;
  // The name is filled by the shared reader but not passed on: the library receives the new bytes
  // alone.
  std::string name, data;
  if (!readDocxTemplateUpload(c, form, lib::kMaxTemplateBytes, &name, &data)) return;
  try {
    response::OK(c, library_.ReplaceFile(c.ctx(), *org, *id, data));
  } catch (const std::exception& e) {
    failTemplate(c, e, {kNotFound, kInvalidFile});
  }
}

void DocumentTemplateConfigHandler::UpdateRemark(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::optional<uint64_t> org = documentTemplateOrgID(c, orgs_);
  if (!org) return;
  std::optional<uint64_t> id = documentTemplateID(c);
  if (!id) return;
  boost::json::object body;
  std::string remark;
  if (!bindObject(c, &body)) return;
  if (!readText(body, "remark", &remark)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    response::OK(c, library_.UpdateRemark(c.ctx(), *org, *id, remark));
  } catch (const std::exception& e) {
    failTemplate(c, e, {kNotFound});
  }
}

void DocumentTemplateConfigHandler::Delete(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::optional<uint64_t> org = documentTemplateOrgID(c, orgs_);
  if (!org) return;
  std::optional<uint64_t> id = documentTemplateID(c);
  if (!id) return;
  try {
    library_.Delete(c.ctx(), *org, *id);
  } catch (const std::exception& e) {
    // A built-in template can't be deleted, and the refusal carries the library's own text. The
    // return after it keeps the success reply below from being sent as well.
    failTemplate(c, e,
                 {kNotFound,
                  {&lib::kErrBuiltinTemplateUndeletable, constants::kCodeInvalidParams,
                   lib::kErrBuiltinTemplateUndeletable.text}});
    return;
  }
  replyDeleted(c);
}

void RegisterDocumentTemplateConfigRoutes(const http::Group& gated, DocumentTemplateConfigHandler& h) {
  // The multipart handlers pass the same constant to parseMultipartWithinLimit, so route and
  // handler agree on the limit. The steps refer to h, which must live as long as the routes.
  const http::RouteOptions upload{kTemplateUploadBodyLimit};
  const http::RouteOptions json{kJSONBodyLimit};
  gated.GET("/document-template-catalog",
            {{"DocumentTemplateConfigHandler.Catalog", [&h](http::Context& c) { h.Catalog(c); }}});
  gated.PUT("/document-template-settings",
            {{"DocumentTemplateConfigHandler.Save", [&h](http::Context& c) { h.Save(c); }}}, json);
  gated.POST("/document-templates",
             {{"DocumentTemplateConfigHandler.Upload", [&h](http::Context& c) { h.Upload(c); }}},
             upload);
  gated.GET("/document-templates/:id/file",
            {{"DocumentTemplateConfigHandler.Download", [&h](http::Context& c) { h.Download(c); }}});
  gated.PUT("/document-templates/:id/file",
            {{"DocumentTemplateConfigHandler.ReplaceFile",
              [&h](http::Context& c) { h.ReplaceFile(c); }}},
            upload);
  gated.PUT("/document-templates/:id/remark",
            {{"DocumentTemplateConfigHandler.UpdateRemark",
              [&h](http::Context& c) { h.UpdateRemark(c); }}},
            json);
  gated.DELETE("/document-templates/:id",
               {{"DocumentTemplateConfigHandler.Delete", [&h](http::Context& c) { h.Delete(c); }}});
}

}  // namespace tamrel::handler
