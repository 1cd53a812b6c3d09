#pragma once
// The backup page's requests: the status, a manual run, and downloads of files a local
// target holds. A download takes two requests: a session request issues a link valid
// once and for 60 seconds, and the browser fetches the file through a public route with
// only that link; the module system_config is checked for the user who issued it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/backup/service.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// One-time download links, in memory only.
class DownloadLinks {
 public:
  using Clock = std::chrono::system_clock;
  explicit DownloadLinks(std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : now_(std::move(now)) {}

  // A new token (43 characters of URL-safe base64) for `name`, valid 60 seconds; expired
  // entries are swept out first.
  std::string Issue(const std::string& name, uint64_t user_id);
  struct Link {
    std::string name;
    uint64_t user_id = 0;
  };
  // Removes the token at once; the link when it was known and not expired.
  std::optional<Link> Consume(const std::string& token);

 private:
  struct Entry {
    std::string name;
    uint64_t user_id = 0;
    Clock::time_point expires;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry> links_;
};

class BackupHandler {
 public:
  BackupHandler(backup::Service& service, authn::UseCase& auth,
                std::function<DownloadLinks::Clock::time_point()> now = [] {
                  return DownloadLinks::Clock::now();
                })
      : service_(&service), auth_(&auth), links_(std::move(now)) {}

  void Status(http::Context& c);
  void Run(http::Context& c);
  void DownloadLink(http::Context& c);
  void Download(http::Context& c);

 private:
  backup::Service* service_;
  authn::UseCase* auth_;
  DownloadLinks links_;
};

// GET /backups/download on the public group.
void RegisterBackupPublicRoutes(http::Group& api, BackupHandler& h);
// GET /backups, POST /backups/run, POST /backups/files/:name/link behind the session gate.
void RegisterBackupRoutes(http::Group& gated, BackupHandler& h);

}  // namespace tamrel::handler
