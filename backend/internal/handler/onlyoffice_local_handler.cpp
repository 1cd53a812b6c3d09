/*
 * Serves and stores locally kept documents for the online editor's gateway. The service checks the
 * token or signature and resolves the document; this handler turns its exceptions into bare
 * statuses. A save also passes through the project documents, which decide whether the write may
 * run. Without local mode neither route is registered.
 */
#include "internal/handler/onlyoffice_local_handler.hpp"

#include "internal/logger/logger.hpp"

namespace tamrel::handler {
namespace {

// Maps the expected refusals to their statuses without logging; only an unrecognised error is
// logged, under `what`, before it becomes 500.
int LocalErrStatus(const Ctx& ctx, const Error& e, std::string_view what) {
  if (errors::Is(e, onlyoffice::kErrBadSignature)) return 401;
  if (errors::Is(e, onlyoffice::kErrNotConfigured)) return 404;
  if (errors::Is(e, onlyoffice::kErrDocNotFound)) return 404;
  logger::FromContext(ctx).Warn(what, {logger::Err(e)});
  return 500;
}

}  // namespace

void OnlyOfficeLocalHandler::Download(http::Context& c) const {
  onlyoffice::LocalDoc doc;
  try {
    doc = service_->OpenLocalDoc(c.Query("token"));
  } catch (const Error& e) {
    c.AbortWithStatus(LocalErrStatus(c.ctx(), e, "onlyoffice local dl failed"));
    return;
  }
  // Streams from the opened file, offset 0 for doc.size bytes, instead of loading the document
  // into memory.
  c.Stream(200, "application/octet-stream", http::FileSource(doc.file, 0, doc.size));
}

void OnlyOfficeLocalHandler::Save(http::Context& c) const {
  // An oversized body can show up here or as an exception while it is read below; both answer 413.
  if (c.body_too_large()) {
    c.AbortWithStatus(413);
    return;
  }
  std::string body;
  try {
    body = c.BodyText();
  } catch (const Error&) {
    c.AbortWithStatus(413);
    return;
  }
  try {
    // A save from an editor left open after the finalisation is refused like any other
    // failed save (logged, 500): the final file stays as it was finalised.
    service_->SaveLocalDoc(c.Header("X-Onlyoffice-Signature"), body,
                           [&](const std::string& k, const std::function<void()>& write) {
                             // The service supplies the document key and the write step; the write
                             // happens only if WriteUnlessFinal calls it.
                             docs_->WriteUnlessFinal(c.ctx(), k, write);
                           });
  } catch (const Error& e) {
    c.AbortWithStatus(LocalErrStatus(c.ctx(), e, "onlyoffice local save failed"));
    return;
  }
  c.JSON(200, R"({"saved":true})");
}

OnlyOfficeLocalHandler NewOnlyOfficeLocalHandler(const onlyoffice::Service& service,
                                                 projectdocumentcrud::ProjectDocumentCrud& docs) {
  return OnlyOfficeLocalHandler(service, docs);
}

void RegisterOnlyOfficeLocalRoutes(http::Router& r, const OnlyOfficeLocalHandler& h) {
  if (!h.service().LocalMode()) return;
  // The callbacks copy this pointer, so the handler must outlive the router.
  const OnlyOfficeLocalHandler* p = &h;
  r.Handle("GET", "/onlyoffice/local/dl",
           {{"OnlyOfficeLocalHandler.Download", [p](http::Context& c) { p->Download(c); }}});
  r.Handle("PUT", "/onlyoffice/local/save",
           {{"OnlyOfficeLocalHandler.Save", [p](http::Context& c) { p->Save(c); }}},
           http::RouteOptions{.body_limit = static_cast<uint64_t>(onlyoffice::kMaxSaveBodyBytes)});
}

}  // namespace tamrel::handler
