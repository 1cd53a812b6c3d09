#pragma once
// The archives of the current organisation: categories with counts, lists, binding from
// project documents, members' or reports' attachments, the documents of an archive, and
// deletion. Every route needs the module key archive.
#include <cstdint>

#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of the binding body (a few ids).
inline constexpr uint64_t kArchiveBodyLimit = 256 * 1024;

class ArchiveHandler {
 public:
  ArchiveHandler(archivecrud::ArchiveCrud& archives, authn::UseCase& auth)
      : archives_(archives), auth_(auth) {}

  void ListCategories(http::Context& c);  // GET "/archive-categories"
  void List(http::Context& c);            // GET "/archives?category="
  void Create(http::Context& c);          // POST "/archives": bind
  void Get(http::Context& c);             // GET "/archives/:id"
  void ListDocuments(http::Context& c);   // GET "/archives/:id/documents"
  void Delete(http::Context& c);          // DELETE "/archives/:id"

 private:
  bool allowed(http::Context& c);

  archivecrud::ArchiveCrud& archives_;
  authn::UseCase& auth_;
};

inline ArchiveHandler NewArchiveHandler(archivecrud::ArchiveCrud& archives, authn::UseCase& auth) {
  return ArchiveHandler(archives, auth);
}

void RegisterArchiveRoutes(const http::Group& gated, ArchiveHandler& h);

}  // namespace tamrel::handler
