/*
 * Builds the router at start-up: the global chain, the target limits, the root routes, the public
 * and gated API groups, and a fallback that serves the web client. A matched request passes the
 * global chain and then the steps of its route; an unmatched one ends in spaHandler, which answers
 * from the embedded tree, while serveUpload reads stored files from disk. Handler sets and the
 * client tree are held by pointer or reference, so they must outlive the router. Routes picked by
 * IsLongHandler get an extra step that takes a turn of heavy work before their operation.
 */
#include "internal/handler/router.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "internal/constants/errcode.hpp"
#include "internal/handler/export.hpp"
#include "internal/handler/health.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/pprof.hpp"
#include "internal/handler/upload.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/middleware/cors.hpp"
#include "internal/middleware/logging.hpp"
#include "internal/middleware/proxies.hpp"
#include "internal/middleware/security.hpp"
#include "internal/response/response.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/memory.hpp"
#include "platform/embed/trees.hpp"
#include "platform/http/recovery.hpp"
#include "platform/http/static.hpp"

namespace tamrel::handler {
namespace {

// A clean relative name of the client tree: no empty, "." or ".." segment (so no
// leading or trailing "/" either).
bool CleanName(std::string_view name) {
  if (name.empty()) return false;
  // Checks one segment per round: "assets/app.js" gives "assets", then "app.js", and passes;
  // "assets/" leaves an empty second segment and fails.
  for (;;) {
    size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

bool ContainsDotDot(std::string_view path) {
  // Most paths hold no ".." and leave here; the loop below tells a real segment from a name such
  // as "a..b".
  if (path.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  // The bound includes size() because a path ending in a separator leaves an empty last segment
  // there; substr accepts that position. After the last segment i becomes size() + 1 and the loop
  // ends.
  while (i <= path.size()) {
    // A backslash separates segments too, so "sub\..\c.pdf" is found to hold a ".." segment.
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

void Redirect(http::Context& c, std::string location) {
  // The query travels along: "/assets?v=1" becomes "/assets/?v=1".
  if (!c.raw_query().empty()) location += "?" + c.raw_query();
  c.SetHeader("Location", location);
  c.SetStatus(301);
}

std::string_view UploadContentType(std::string_view name) {
  // The last dot counts, so "a.b.PNG" is looked up as ".png". A name without a dot has no known
  // type.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& ch : ext) {
    // ASCII letters only, free of any locale: 'P' (80) becomes 'p' (112).
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  // The types a browser may show in place. Adding one here also removes the forced download in
  // serveUpload, so types that can carry script should stay out.
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  // Empty means unknown, which the caller turns into a download.
  return {};
}

}  // namespace

void serveUpload(http::Context& c) {
  std::string_view fp = c.Param("filepath");
  if (!fp.empty() && fp.front() == '/') fp.remove_prefix(1);
  while (!fp.empty() && fp.back() == '/') fp.remove_suffix(1);
  // Only the part after the last separator of either kind is kept: "x/y/c.pdf" reads "c.pdf" from
  // the uploads folder, and no folder part of the request ever reaches the disk path.
  size_t cut = fp.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? fp : fp.substr(cut + 1));
  // With separators gone, "." and ".." are the remaining names that would point at a folder
  // instead of an entry in it.
  if (name.empty() || name == "." || name == ".." || attachmentcrud::HoldsControlByte(name)) {
    c.SetStatus(404);
    return;
  }
  std::string path = std::string(kUploadsDir) + "/" + name;
  struct stat st {};
  // Existence is tested before the ".." check below, so a missing name answers 404 whatever its
  // path looks like, and an existing one behind a ".." segment answers 400. Folders count as
  // missing.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    c.SetStatus(404);
    return;
  }
  // Standard file serving refuses any request path with a ".." segment.
  if (ContainsDotDot(c.path())) {
    c.SetHeader("X-Content-Type-Options", "nosniff");
    c.Text(400, "invalid URL path\n");
    return;
  }
  // Keeps the browser from guessing another type than the one set below.
  c.SetHeader("X-Content-Type-Options", "nosniff");
  std::string_view type = UploadContentType(name);
  if (!type.empty()) {
    c.SetHeader("Content-Type", type);
  } else {
    // Anything else is downloaded, never shown by the browser.
    c.SetHeader("Content-Type", "application/octet-stream");
    c.SetHeader("Content-Disposition", "attachment");
  }
  // When the file cannot be served after all, for instance because it vanished since the stat, the
  // body is dropped and the reply becomes a plain 404.
  if (!http::ServeFile(c, path)) {
    c.ResetBody();
    c.SetStatus(404);
  }
}

http::HandlerFunc spaHandler(const embed::Tree& web) {
  // Shared ownership lets copies of the returned handler use one cache, which lives as long as the
  // last of them.
  auto gzip = std::make_shared<http::GzipCache>();
  // The client's files with their caching rule and, where it pays, their gzip form.
  auto serve = [&web, gzip](http::Context& c, std::string_view name, std::string_view data) {
    http::ServeBytes(c, name, data, std::nullopt,
                     {http::ClientCacheControl(name), gzip->Get(name, data)});
  };
  // The tree is captured by reference, so it must live as long as this handler.
  return [&web, serve](http::Context& c) {
    const std::string& p = c.path();
    // The trailing slash matters: "/api/v1/nope" gets the JSON envelope, while "/api" is treated
    // as a client page.
    if (p.rfind("/api/", 0) == 0) {
      c.JSON(404, std::string(kAPINotFoundBody));
      return;
    }
    // "/" has no name to look up and goes straight to the entry page.
    if (p != "/" && !p.empty() && p.front() == '/') {
      std::string_view name = std::string_view(p).substr(1);
      // An unclean name, such as "assets/" with its empty last segment, is not looked up and falls
      // through to the entry page. This is also what ends the folder redirect below after one hop.
      if (CleanName(name)) {
        if (auto file = web.File(name)) {
          if (name == "index.html") {
            // The entry page keeps one address, "/", instead of being served under two.
            Redirect(c, "/");
          } else {
            serve(c, name, *file);
          }
          return;
        }
        if (web.IsDir(name)) {
          // "/assets" -> "/assets/", which names nothing and so yields the entry page;
          // no folder is ever listed.
          Redirect(c, c.raw_path() + "/");
          return;
        }
      }
    }
    // Client page addresses ("/login", "/projects/3/worklogs") get the entry page.
    if (auto index = web.File("index.html")) {
      // An unknown name gets the entry page with status 200, even one like "/assets/missing.js",
      // since the client resolves its own addresses.
      serve(c, "index.html", *index);
      return;
    }
    // Reached only when the tree has no entry page.
    c.Text(404, "404 page not found\n");
  };
}

// The long handlers: report generations, imports and exports run for seconds on the CPU.
bool IsLongHandler(const http::RouteInfo& r) {
  // An analysis waits on the outside review service, using no CPU meanwhile.
  if (r.path.find("/ai-analyses/") != std::string::npos) return false;
  // The path is the route pattern, not the requested address, so placeholders such as ":format"
  // are compared literally. Matching the end keeps "/projects/import/template" out while
  // "/projects/import" is in.
  auto ends = [&r](std::string_view tail) { return r.path.ends_with(tail); };
  // The method is part of the rule: a DELETE on an "/import" path is not long work.
  if (r.method == "POST") return ends("/generate") || ends("/import") || ends("/exports/xlsx");
  if (r.method == "GET") return ends("/export") || ends("/form-export") || ends("/export/:format");
  return false;
}

namespace {

// Takes a turn of heavy work for the rest of the request, so that long work leaves the
// other workers to short requests; refused as a long reply without a place is.
http::Step HeavyTurnStep() {
  // Declaration order matters in this step: locals are destroyed in reverse, so the turn is given
  // back first and the memory guard runs last, after the operation has freed what it used.
  return {"heavyTurn", [](http::Context& c) {
            // Such work frees hundreds of megabytes as it ends: they go back to the system.
            ReturnFreedMemoryOnExit trim;
            // Optional, because the turn is made inside the try block but has to be held until the
            // rest of the request is done.
            std::optional<HeavyTurn> turn;
            try {
              turn.emplace(c.ctx(), /*long_handler=*/true);
            } catch (const std::exception& e) {
              response::FailInternal(c, e);
              // Without the abort the operation would still run, and without a turn.
              c.Abort();
              return;
            }
            // Runs the remaining steps while the turn is held; it is released when this lambda
            // returns, also by an exception.
            c.Next();
          }};
}

}  // namespace

std::unique_ptr<http::Router> NewRouter(const config::Config& cfg, const RouterDeps& deps) {
  return NewRouter(cfg, deps, embed::web());
}

std::unique_ptr<http::Router> NewRouter(const config::Config& cfg, const RouterDeps& deps,
                                        const embed::Tree& web) {
  // The two overloads differ in the tree alone; the handler made from it at the end keeps a
  // reference to it.
  auto r = std::make_unique<http::Router>();
  r->SetTrustedProxies(middleware::TrustedProxies(cfg.server.trusted_proxies));
  // The order of these calls is the order of the chain. The logger comes first so that it
  // surrounds the others, and recovery stands outside the steps and handlers that follow it.
  r->Use(middleware::RequestLogger());
  r->Use(http::Recovery());
  r->Use(middleware::SecurityHeaders());
  r->Use(middleware::CORS(cfg.server.cors_allowed_origins));
  r->LimitTargets({kMaxTargetBytes, kMaxQueryParams,
                   [](http::Context& c) {
                     // The status is given explicitly here because the same error code answers 400
                     // for too many parameters below.
                     response::FailStatus(c, 414, constants::kCodeInvalidParams,
                                          kTargetTooLongMessage);
                   },
                   [](http::Context& c) {
                     response::FailMsg(c, constants::kCodeInvalidParams,
                                       kTooManyQueryParamsMessage);
                   }});
  // The code tables are built before the first request.
  (void)constants::kSuccess.Message();
  (void)constants::kSuccess.HTTPStatus();

  r->Handle("GET", "/health", {{"Health", Health}});
  // A request that waited for a worker until its deadline: refused, and logged like any.
  r->Busy({{"Busy", [](http::Context& c) { response::FailStreamsBusy(c); }}});
  // A request whose session ended while it waited for a worker: refused as the session
  // gate refuses it.
  r->SessionEnded({{"SessionEnded", [](http::Context& c) {
                      response::FailMsg(c, constants::kCodeTokenExpired, "登录已失效");
                    }}});

  // The JSON API: the public group, then the gated group, as the handler sets join.
  http::Group api = r->Prefix("/api/v1");
  // The login and own-account routes carry small bodies, so they get this tighter limit.
  const http::RouteOptions small_json{.body_limit = kAuthBodyLimit};
  // Login has to be in the public group, since nobody has a session before it.
  if (AuthHandler* h = deps.auth) {
    api.POST("/auth/login", {{"AuthHandler.Login", [h](http::Context& c) { h->Login(c); }}},
             small_json);
  }
  if (UserHandler* h = deps.user) RegisterUserPublicRoutes(api, *h);
  if (MemberHandler* h = deps.member) RegisterMemberPublicRoutes(api, *h);
  if (BackupHandler* h = deps.backup) RegisterBackupPublicRoutes(api, *h);

  // The gated group exists only with the authentication use case: without a session gate
  // no gated route may be registered at all.
  if (deps.auth != nullptr) {
    authn::UseCase& auth = deps.auth->usecase();
    // Same prefix as the public group; the session step is what sets the two apart. A route
    // belongs here if it needs a signed-in user.
    http::Group gated = r->Prefix("/api/v1", {middleware::Auth(auth, auth.organizations())});
    AuthHandler* h = deps.auth;
    gated.GET("/auth/me", {{"AuthHandler.Me", [h](http::Context& c) { h->Me(c); }}}, small_json);
    gated.PUT("/auth/me/account",
              {{"AuthHandler.ChangeAccount", [h](http::Context& c) { h->ChangeAccount(c); }}},
              small_json);
    gated.PUT("/auth/me/password",
              {{"AuthHandler.ChangePassword", [h](http::Context& c) { h->ChangePassword(c); }}},
              small_json);
    if (deps.user != nullptr) RegisterUserRoutes(gated, *deps.user);
    if (deps.role != nullptr) RegisterRoleRoutes(gated, *deps.role);
    if (deps.organization != nullptr) RegisterOrganizationRoutes(gated, *deps.organization);
    if (deps.approval_flow != nullptr) RegisterApprovalFlowRoutes(gated, *deps.approval_flow);
    if (deps.approval != nullptr) RegisterApprovalRoutes(gated, *deps.approval);
    if (deps.ai_analysis != nullptr) RegisterAIAnalysisRoutes(gated, *deps.ai_analysis);
    if (deps.export_handler != nullptr) RegisterExportRoutes(gated, *deps.export_handler);
    if (deps.upload != nullptr) RegisterUploadRoutes(gated, *deps.upload);
    // Registered whenever the gated group exists. The extra step must abort on refusal, or the
    // profiling handler would run after the refusal was written.
    registerPprof(gated, {"requireSystemConfig", [&auth](http::Context& c) {
                            if (!requireSystemConfig(c, auth)) c.Abort();
                          }});
    if (deps.code_rule != nullptr) RegisterCodeRuleRoutes(gated, *deps.code_rule);
    if (deps.member != nullptr) RegisterMemberRoutes(gated, *deps.member);
    if (deps.material != nullptr) RegisterMaterialRoutes(gated, *deps.material);
    if (deps.equipment != nullptr) RegisterEquipmentRoutes(gated, *deps.equipment);
    if (deps.process != nullptr) RegisterProcessRoutes(gated, *deps.process);
    if (deps.hr_record != nullptr) RegisterHRRecordRoutes(gated, *deps.hr_record);
    if (deps.form_config != nullptr) RegisterFormConfigRoutes(gated, *deps.form_config);
    if (deps.document_template_config != nullptr) {
      RegisterDocumentTemplateConfigRoutes(gated, *deps.document_template_config);
    }
    // Sets whose writes pass the form gate are registered only when the gate is there too, so none
    // of these routes can exist without it. The same pair is tested for each such set below.
    if (deps.project != nullptr && deps.form_gate != nullptr) {
      RegisterProjectRoutes(gated, *deps.project, *deps.form_gate);
    }
    if (deps.project_batch != nullptr && deps.form_gate != nullptr) {
      RegisterProjectBatchRoutes(gated, *deps.project_batch, *deps.form_gate);
    }
    if (deps.project_budget != nullptr && deps.form_gate != nullptr) {
      RegisterProjectBudgetRoutes(gated, *deps.project_budget, *deps.form_gate);
    }
    if (deps.project_sheet_state != nullptr && deps.form_gate != nullptr) {
      RegisterProjectSheetStateRoutes(gated, *deps.project_sheet_state, *deps.form_gate);
    }
    if (deps.project_member != nullptr && deps.form_gate != nullptr) {
      RegisterProjectMemberRoutes(gated, *deps.project_member, *deps.form_gate);
    }
    if (deps.project_goal != nullptr && deps.form_gate != nullptr) {
      RegisterProjectGoalRoutes(gated, *deps.project_goal, *deps.form_gate);
    }
    if (deps.project_stage_target != nullptr && deps.form_gate != nullptr) {
      RegisterProjectStageTargetRoutes(gated, *deps.project_stage_target, *deps.form_gate);
    }
    if (deps.account_subject != nullptr) RegisterAccountSubjectRoutes(gated, *deps.account_subject);
    if (deps.account_subject_mapping != nullptr) {
      RegisterAccountSubjectMappingRoutes(gated, *deps.account_subject_mapping);
    }
    if (deps.journal_entry != nullptr) RegisterJournalEntryRoutes(gated, *deps.journal_entry);
    // One handler set serves both the document routes and the stock routes.
    if (deps.material_doc != nullptr && deps.form_gate != nullptr) {
      RegisterMaterialDocRoutes(gated, *deps.material_doc, *deps.form_gate);
      RegisterMaterialStockRoutes(gated, *deps.material_doc, *deps.form_gate);
    }
    if (deps.intangible_asset != nullptr) {
      RegisterIntangibleAssetRoutes(gated, *deps.intangible_asset);
    }
    if (deps.report != nullptr) RegisterReportRoutes(gated, *deps.report);
    if (deps.work_log != nullptr && deps.form_gate != nullptr) {
      RegisterWorkLogRoutes(gated, *deps.work_log, *deps.form_gate);
      RegisterWorkLogRequisitionRoute(gated, *deps.work_log);
      // Takes both groups, unlike its neighbours, because it is handed the public one as well as
      // the gated one.
      RegisterWorkLogSignRoutes(api, gated, *deps.work_log, *deps.form_gate);
    }
    if (deps.inventory != nullptr) RegisterInventoryRoutes(gated, *deps.inventory);
    if (deps.inspection_doc != nullptr && deps.form_gate != nullptr) {
      RegisterInspectionDocRoutes(gated, *deps.inspection_doc, *deps.form_gate);
    }
    if (deps.archive != nullptr) RegisterArchiveRoutes(gated, *deps.archive);
    if (deps.attachment != nullptr) RegisterAttachmentRoutes(gated, *deps.attachment);
    if (deps.project_document != nullptr) {
      RegisterProjectDocumentRoutes(gated, *deps.project_document);
    }
    if (deps.dashboard != nullptr) RegisterDashboardRoutes(gated, *deps.dashboard);
    if (deps.project_ledger != nullptr) RegisterProjectLedgerRoutes(gated, *deps.project_ledger);
    if (deps.project_report != nullptr) RegisterProjectReportRoutes(gated, *deps.project_report);
    if (deps.backup != nullptr) RegisterBackupRoutes(gated, *deps.backup);
    if (deps.upgrade != nullptr) RegisterUpgradeRoutes(gated, *deps.upgrade);
  }

  // Sits at the root and not under "/api/v1", so "/api/v1/uploads/a.PNG" matches no route and gets
  // the 404 envelope.
  r->Handle("GET", "/uploads/*filepath", {{"serveUpload", serveUpload}});
  if (deps.onlyoffice_local != nullptr) RegisterOnlyOfficeLocalRoutes(*r, *deps.onlyoffice_local);
  // Comes after the registrations above and places the turn right before the operation, behind the
  // gate steps, so a request refused by such a step does not use up a turn.
  r->InsertBeforeOperation(IsLongHandler, HeavyTurnStep());
  // Whatever matches no route ends here, still behind the global chain.
  r->NoRoute({{"spaHandler", spaHandler(web)}});
  return r;
}

}  // namespace tamrel::handler
