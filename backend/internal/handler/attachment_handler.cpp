/*
 * Lists, stores, serves and deletes attached files, keeping the file on disk and its database row
 * in step through the order of the work. Create writes the file first and the row second, and
 * takes the file away again if the row fails. Delete removes the row first and the file second,
 * and only logs a failure of the second part. Each handler starts by requiring an organisation,
 * which then limits every lookup of an owner or attachment.
 */
#include "internal/handler/attachment_handler.hpp"

#include <sys/stat.h>

#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/upload.hpp"
#include "internal/logger/logger.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/utils/url.hpp"
#include "platform/http/static.hpp"

namespace tamrel::handler {
namespace {

// The attachment routes' owner parameters: one of the owner types and a positive id.
bool validOwner(std::string_view type, uint64_t id) {
  return attachmentcrud::ValidOwnerType(type) && id > 0;
}

// 10004 for a missing attachment (also wrapped), else 10005 with the error's text.
void failAttachment(http::Context& c, const std::exception& e) {
  if (errors::Is(e, attachmentcrud::kErrAttachmentNotFound)) {
    response::Fail(c, constants::kCodeNotFound);
  } else {
    response::FailInternal(c, e);
  }
}

// The current organisation, or 10003 and none.
std::optional<uint64_t> currentOrg(http::Context& c) {
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) response::Fail(c, constants::kCodeForbidden);
  return org;
}

}  // namespace

std::string AttachmentDisposition(std::string_view name) {
  bool plain = true;
  for (char ch : name) {
    // Read as unsigned, the bytes of non-ASCII UTF-8 characters are 0x80 and up whether or not
    // char is signed. One such byte moves the whole name to the encoded form.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7e) plain = false;
  }
  if (!plain) return "attachment; filename*=UTF-8''" + utils::QueryEscape(name);
  std::string out = "attachment; filename=\"";
  for (char ch : name) {
    // A name such as a"b.pdf becomes "a\"b.pdf"; unescaped, its quote would end the value early.
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

void AttachmentHandler::List(http::Context& c) {
  auto org = currentOrg(c);
  if (!org) return;
  const std::string type(c.Query("owner_type"));
  // An owner id of 0 counts as no id and is refused by validOwner.
  const uint64_t owner_id = ParseID(c.Query("owner_id"));
  if (!validOwner(type, owner_id)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    response::OKStreamed(c, attachments_.ListByOwner(c.ctx(), type, owner_id, *org));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

// Everything that can be refused is checked before the file is stored, so a rejected upload leaves
// nothing on disk to clean up.
void AttachmentHandler::Create(http::Context& c) {
  auto org = currentOrg(c);
  if (!org) return;
  http::MultipartForm form;
  // The helper has already replied when it gives false.
  if (!parseMultipartWithinLimit(c, kAttachmentBodyLimit, kAttachmentTooLargeMessage, &form)) {
    return;
  }
  const std::string type(form.Value("owner_type"));
  const uint64_t owner_id = ParseID(form.Value("owner_id"));
  if (!validOwner(type, owner_id)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  try {
    // The type and id may be well formed and still name nothing in this organisation; that answers
    // 10004.
    if (!attachments_.OwnerExists(c.ctx(), type, owner_id, *org)) {
      response::Fail(c, constants::kCodeNotFound);
      return;
    }
  } catch (const std::exception& e) {
    failUsecase(c, e);
    return;
  }
  const http::FormFile* file = form.File("file");
  if (file == nullptr) {
    response::Fail(c, constants::kCodeFileMissing);
    return;
  }
  // The body limit is 11 MiB to leave room for the other parts, so a file of 10.5 MiB gets through
  // the parser and is stopped here. Exactly 10 MiB is accepted.
  if (file->size() > static_cast<uint64_t>(kAttachmentMaxFileBytes)) {
    response::FailMsg(c, constants::kCodeInvalidParams, kAttachmentTooLargeMessage);
    return;
  }
  std::string url;
  if (!storeUploadedFile(c, *file, &url)) return;
  try {
    attachmentcrud::CreateInput in;
    in.OrgID = *org;
    in.OwnerType = type;
    in.OwnerID = owner_id;
    // The client's own file name is kept for display and for the later download header; the stored
    // file is found through FileURL.
    in.Name = file->filename;
    in.FileURL = url;
    in.SizeBytes = static_cast<int64_t>(file->size());
    in.CreatorUserID = middleware::UserID(c);
    response::OK(c, attachments_.Create(c.ctx(), in));
  } catch (const std::exception& e) {
    // The row is what makes the file reachable: without it the file goes too.
    try {
      attachmentcrud::RemoveFiles({url});
    } catch (const std::exception& rm) {
      // Caught separately so that a failed cleanup is only logged and the reply still reports the
      // first error.
      logger::FromContext(c.ctx()).Warn("remove attachment file failed",
                                        {logger::Err(rm), {"file_url", url}});
    }
    response::FailInternal(c, e);
  }
}

void AttachmentHandler::Download(http::Context& c) {
  auto org = currentOrg(c);
  if (!org) return;
  std::string path;
  model::Attachment a;
  try {
    // Searching within the organisation makes another organisation's attachment look like a
    // missing one.
    a = attachments_.FindAttachment(c.ctx(), pathID(c), *org);
    path = attachmentcrud::LocalPath(a.file_url);
  } catch (const std::exception& e) {
    failAttachment(c, e);
    return;
  }
  struct stat st {};
  // A row can outlive its file. Checking before the headers are set keeps the download headers off
  // this 10004 reply, and a directory counts as missing too.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    response::Fail(c, constants::kCodeNotFound);
    return;
  }
  // Tells browsers to keep to the declared type and not guess another from the content of an
  // uploaded file.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Disposition", AttachmentDisposition(a.name));
  // The file can still vanish or fail to open after the check above; the body is reset so that the
  // error reply does not follow partial output.
  if (!http::ServeFile(c, path)) {
    c.ResetBody();
    response::Fail(c, constants::kCodeNotFound);
  }
}

void AttachmentHandler::Delete(http::Context& c) {
  auto org = currentOrg(c);
  if (!org) return;
  // Declared outside the try because file_url is needed after the row is gone.
  model::Attachment a;
  try {
    a = attachments_.FindAttachment(c.ctx(), pathID(c), *org);
    attachments_.DeleteAttachment(c.ctx(), a.id, *org);
  } catch (const std::exception& e) {
    failAttachment(c, e);
    return;
  }
  // The attachment is already deleted for the user at this point, so trouble with the file goes to
  // the log and the reply still says deleted.
  try {
    archivecrud::RemoveUnarchivedFiles(c.ctx(), db_, {a.file_url});
  } catch (const std::exception& e) {
    logger::FromContext(c.ctx()).Warn("remove attachment file failed",
                                      {logger::Err(e), {"file_url", a.file_url}});
  }
  replyDeleted(c);
}

void RegisterAttachmentRoutes(const http::Group& gated, AttachmentHandler& h) {
  // The steps keep a reference to h, which must therefore live as long as the routes do.
  auto op = [&h](std::string name, void (AttachmentHandler::*fn)(http::Context&)) {
    return http::Step{"AttachmentHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/attachments", {op("List", &AttachmentHandler::List)});
  // The same constant limits the route and the form parser in Create; changing it changes both.
  gated.POST("/attachments", {op("Create", &AttachmentHandler::Create)},
             http::RouteOptions{static_cast<uint64_t>(kAttachmentBodyLimit)});
  gated.GET("/attachments/:id/download", {op("Download", &AttachmentHandler::Download)});
  gated.DELETE("/attachments/:id", {op("Delete", &AttachmentHandler::Delete)});
}

}  // namespace tamrel::handler
