#pragma once
// The form-settings routes: the catalogue with an organisation's effective settings and
// the save of one form's setting (both for holders of system_config), and the current
// organisation's effective settings for every signed-in user (the web client hides the
// forms that are off).
#include <cstdint>

#include "internal/middleware/auth.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/formconfigcrud/formconfigcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of the save route's body.
inline constexpr uint64_t kFormSettingBodyLimit = 64 * 1024;

class FormConfigHandler {
 public:
  FormConfigHandler(formconfigcrud::UseCase& settings, authn::UseCase& auth,
                    middleware::OrganizationLookup& orgs)
      : settings_(settings), auth_(auth), orgs_(orgs) {}

  // GET "/form-catalog"[?org_id=]: {"forms": effective settings each with its available
  // "templates", "org_id"}.
  void Catalog(http::Context& c);
  // GET "/form-settings/current": {"forms": effective settings, "org_id"}.
  void Current(http::Context& c);
  // PUT "/form-settings/:formCode" {"org_id"?, "enabled", "template_key"?}: the form's new
  // effective setting.
  void Save(http::Context& c);

 private:
  // The effective settings of the organisation, with each form's templates for the
  // catalogue.
  void replyForms(http::Context& c, uint64_t org, bool with_templates);

  formconfigcrud::UseCase& settings_;
  authn::UseCase& auth_;
  middleware::OrganizationLookup& orgs_;
};

inline FormConfigHandler NewFormConfigHandler(formconfigcrud::UseCase& settings,
                                              authn::UseCase& auth,
                                              middleware::OrganizationLookup& orgs) {
  return FormConfigHandler(settings, auth, orgs);
}

// The three routes on the gated API group.
void RegisterFormConfigRoutes(const http::Group& gated, FormConfigHandler& h);

}  // namespace tamrel::handler
