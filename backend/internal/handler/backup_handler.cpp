/*
 * Answers the backup page's requests and keeps the one-time links behind file downloads.
 * DownloadLink checks the module and the file, then lets Issue store a random token with the file
 * name and the user. Download takes the token back through Consume and makes both checks again,
 * because the module or the file may have gone in between. Concurrent requests share the link map,
 * so Issue and Consume hold the mutex while they work on it.
 */
#include "internal/handler/backup_handler.hpp"

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/attachment_handler.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/url.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/random.hpp"
#include "platform/http/static.hpp"

namespace tamrel::handler {

namespace {
// Limits the time until Consume takes the token, not the transfer that follows.
constexpr auto kLinkLifetime = std::chrono::seconds(60);
constexpr const char* kInvalidLink = "下载链接无效或已过期,请回到「数据备份」页面重新下载";
}  // namespace

std::string DownloadLinks::Issue(const std::string& name, uint64_t user_id) {
  std::string token = crypto::Base64UrlEncode(crypto::RandomBytes(32));  // unpadded
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Nothing else removes links that were never followed, so without this sweep they would pile up.
  // An entry expiring exactly now stays, as Consume still accepts it.
  for (auto it = links_.begin(); it != links_.end();) {
    it = it->second.expires < now ? links_.erase(it) : std::next(it);
  }
  links_[token] = Entry{name, user_id, now + kLinkLifetime};
  return token;
}

std::optional<DownloadLinks::Link> DownloadLinks::Consume(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = links_.find(token);
  if (it == links_.end()) return std::nullopt;
  // Copied first, because erase destroys the entry that `it` points to.
  Entry e = it->second;
  // Find and erase happen under one lock, so two requests with the same token cannot both get the
  // link.
  links_.erase(it);
  if (now_() > e.expires) return std::nullopt;
  return Link{e.name, e.user_id};
}

void BackupHandler::Status(http::Context& c) {
  if (!requireSystemConfig(c, *auth_)) return;
  response::OK(c, service_->Status());
}

void BackupHandler::Run(http::Context& c) {
  if (!requireSystemConfig(c, *auth_)) return;
  try {
    backup::Run r = service_->RunAsync("manual");
    response::OK(c, r);
  } catch (const Error& e) {
    if (errors::Is(e, backup::kErrBackupBusy)) {
      response::FailMsg(c, constants::kCodeTooManyRequests, "已有备份正在进行,请稍后再试");
    } else {
      response::FailError(c, constants::kCodeInvalidParams, e);
    }
  } catch (const std::exception& e) {
    response::FailError(c, constants::kCodeInvalidParams, e);
  }
}

void BackupHandler::DownloadLink(http::Context& c) {
  if (!requireSystemConfig(c, *auth_)) return;
  const std::string name(c.Param("name"));
  // Only the throw matters here: a name that does not resolve gets no link. The path itself is
  // looked up again in Download.
  try {
    (void)service_->LocalFilePath(name);
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeNotFound);
    return;
  }
  std::string token;
  try {
    token = links_.Issue(name, middleware::UserID(c));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  const std::string url = "/api/v1/backups/download?token=" + utils::QueryEscape(token);
  response::OK(c, [&](json::Writer& w) { w.BeginObject().Member("url", url).EndObject(); });
}

void BackupHandler::Download(http::Context& c) {
  auto link = links_.Consume(std::string(c.Query("token")));
  if (!link) {
    response::FailMsg(c, constants::kCodeForbidden, kInvalidLink);
    return;
  }
  // The token is already used up here, so a user refused at this point needs a new link for
  // another try.
  if (!requireModule(c, *auth_, link->user_id, constants::kModuleSystemConfig)) return;
  std::string path;
  try {
    path = service_->LocalFilePath(link->name);
  } catch (const std::exception&) {
    response::Fail(c, constants::kCodeNotFound);
    return;
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Content-Disposition", AttachmentDisposition(link->name));
  // Whatever body a failed ServeFile left is dropped first, so that the error envelope stands
  // alone.
  if (!http::ServeFile(c, path)) {
    c.ResetBody();
    response::Fail(c, constants::kCodeNotFound);
  }
}

// The routes hold `h` by reference, so it must outlive them. Both register functions need the same
// handler: a token issued by one BackupHandler is unknown to another.
void RegisterBackupPublicRoutes(http::Group& api, BackupHandler& h) {
  api.GET("/backups/download", {{"BackupHandler.Download", [&h](http::Context& c) { h.Download(c); }}});
}

void RegisterBackupRoutes(http::Group& gated, BackupHandler& h) {
  gated.GET("/backups", {{"BackupHandler.Status", [&h](http::Context& c) { h.Status(c); }}});
  gated.POST("/backups/run", {{"BackupHandler.Run", [&h](http::Context& c) { h.Run(c); }}});
  gated.POST("/backups/files/:name/link",
             {{"BackupHandler.DownloadLink", [&h](http::Context& c) { h.DownloadLink(c); }}});
}

}  // namespace tamrel::handler
