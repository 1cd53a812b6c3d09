#pragma once
// The system upgrade page's endpoints: the upgrade status, a check of the update source,
// an online upgrade and the upload of an offline ".upgrade" package. All need the
// system_config module.
#include <cstdint>
#include <string>

#include "internal/upgrade/service.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::handler {

// The whole upload request, the package and the form around it.
inline constexpr uint64_t kUpgradeUploadBodyLimit = 512ull << 20;

class UpgradeHandler {
 public:
  UpgradeHandler(upgrade::Service& svc, authn::UseCase& authn) : svc_(svc), authn_(authn) {}

  void Status(http::Context& c);  // GET "/upgrade/status"
  void Check(http::Context& c);   // POST "/upgrade/check"
  void Apply(http::Context& c);   // POST "/upgrade/apply"
  void Upload(http::Context& c);  // POST "/upgrade/upload" (multipart "file")

 private:
  // "name(account)", the account alone without a name, "" when the lookup fails.
  std::string OperatorText(http::Context& c);
  void Fail(http::Context& c, const std::exception& e);

  upgrade::Service& svc_;
  authn::UseCase& authn_;
};

inline UpgradeHandler NewUpgradeHandler(upgrade::Service& svc, authn::UseCase& authn) {
  return UpgradeHandler(svc, authn);
}

void RegisterUpgradeRoutes(const http::Group& gated, UpgradeHandler& h);

}  // namespace tamrel::handler
