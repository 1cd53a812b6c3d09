#pragma once
// Files attached to members, stored reports, materials, equipment and inspection
// documents of the current organisation: list, upload, download and delete.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::handler {

// The largest attached file, and the body around it (room for the form's other parts).
inline constexpr int64_t kAttachmentMaxFileBytes = 10 << 20;
inline constexpr int64_t kAttachmentBodyLimit = 11 << 20;

// The Content-Disposition of a download named `name`: a name of printable ASCII only is
// quoted (backslash and double quote escaped); any other, control characters included,
// takes the percent-encoded filename* form, so no control byte reaches the header.
std::string AttachmentDisposition(std::string_view name);

class AttachmentHandler {
 public:
  AttachmentHandler(attachmentcrud::AttachmentCrud& attachments, sql::DB& db)
      : attachments_(attachments), db_(db) {}

  void List(http::Context& c);      // GET "/attachments?owner_type=&owner_id="
  void Create(http::Context& c);    // POST "/attachments" (multipart)
  void Download(http::Context& c);  // GET "/attachments/:id/download"
  void Delete(http::Context& c);    // DELETE "/attachments/:id"

 private:
  attachmentcrud::AttachmentCrud& attachments_;
  sql::DB& db_;
};

inline AttachmentHandler NewAttachmentHandler(attachmentcrud::AttachmentCrud& attachments,
                                              sql::DB& db) {
  return AttachmentHandler(attachments, db);
}

void RegisterAttachmentRoutes(const http::Group& gated, AttachmentHandler& h);

}  // namespace tamrel::handler
