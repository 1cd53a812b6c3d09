/*
 * Serves three routes that show or store which forms an organisation uses. Catalog and Save first
 * demand the system_config module, then settle on an organisation and check the caller's
 * membership in it; Current takes the current organisation and needs no module. Both reading
 * routes end in replyForms, while Save hands the change to the use case and maps its errors to
 * reply codes. A check that fails has already written its answer, so the handlers just return.
 */
#include "internal/handler/form_config_handler.hpp"

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/formcatalog/formcatalog.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {
namespace {

using formconfigcrud::EffectiveSetting;

// The body of the save route. Absent members (or null) keep their zero values.
struct saveFormSettingReq {
  uint64_t org_id = 0;
  bool enabled = false;
  std::string template_key;
};

// False for a body that is no JSON object or holds a member of the wrong type.
bool BindSaveRequest(const http::Context& c, saveFormSettingReq* out) {
  boost::json::object o;
  try {
    if (!parseObject(c.BodyText(), &o)) return false;
  } catch (const std::exception&) {
    return false;  // over the route's limit
  }
  std::optional<uint64_t> org;
  if (!readID(o, "org_id", &org)) return false;
  // The 0 left for an absent org_id is what Save takes as "use the current organisation".
  out->org_id = org.value_or(0);
  return readBool(o, "enabled", &out->enabled) && readText(o, "template_key", &out->template_key);
}

void WriteForms(json::Writer& w, const std::vector<EffectiveSetting>& forms, uint64_t org_id,
                bool with_templates) {
  w.BeginObject().Key("forms").BeginArray();
  for (const EffectiveSetting& s : forms) {
    w.BeginObject();
    formconfigcrud::WriteEffectiveMembers(w, s);
    // The array goes into the same object after the setting's own members, so a catalogue item is
    // a plain item with one more key.
    if (with_templates) {
      w.Key("templates").BeginArray();
      for (const auto& t : formcatalog::AvailableTemplates(s.form_code))
        formcatalog::WriteJSON(w, t);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray().Member("org_id", org_id).EndObject();
}

// The organisation a catalogue request is about: "org_id" when given (a decimal other
// than 0), else the current one. Answers 10001 and gives none otherwise.
std::optional<uint64_t> configOrgID(http::Context& c) {
  // Only leaving the parameter out reaches the fallback: "?org_id=" is present but empty, so it
  // ends in 10001.
  if (c.HasQuery("org_id")) {
    std::string_view text = utils::TrimSpace(c.Query("org_id"));
    uint64_t id = 0;
    try {
      id = utils::ParseUint(text);
    } catch (const std::exception&) {
      // A parse failure is folded into 0, so the one check below refuses "abc" and "0" alike.
      id = 0;
    }
    if (id == 0 || id > kMaxRecordID) {
      response::Fail(c, constants::kCodeInvalidParams);
      return std::nullopt;
    }
    return id;
  }
  if (std::optional<uint64_t> org = middleware::OrgID(c)) return org;
  response::Fail(c, constants::kCodeInvalidParams);
  return std::nullopt;
}

}  // namespace

void FormConfigHandler::replyForms(http::Context& c, uint64_t org, bool with_templates) {
  std::vector<EffectiveSetting> forms;
  try {
    // Loading comes before the reply is begun, so a failed read can still be answered as an error.
    forms = settings_.Effective(c.ctx(), org);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  response::OK(c, [&](json::Writer& w) { WriteForms(w, forms, org, with_templates); });
}

void FormConfigHandler::Catalog(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  std::optional<uint64_t> org = configOrgID(c);
  if (!org) return;
  if (!requireOrgMember(c, orgs_, *org)) return;
  replyForms(c, *org, true);
}

void FormConfigHandler::Current(http::Context& c) {
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    // A missing organisation is 10003 here, while Catalog and Save answer 10001, because there the
    // request could have named one.
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  replyForms(c, *org, false);
}

void FormConfigHandler::Save(http::Context& c) {
  if (!requireSystemConfig(c, auth_)) return;
  // The form is looked up before the body is read, so an unknown code gives 10004 even with a
  // malformed body.
  std::optional<formcatalog::Form> form = formcatalog::Find(c.Param("formCode"));
  if (!form) {
    response::Fail(c, constants::kCodeNotFound);
    return;
  }
  saveFormSettingReq req;
  if (!BindSaveRequest(c, &req)) {
    response::Fail(c, constants::kCodeInvalidParams);
    return;
  }
  uint64_t org_id = req.org_id;
  if (org_id == 0) {
    std::optional<uint64_t> current = middleware::OrgID(c);
    if (!current) {
      response::Fail(c, constants::kCodeInvalidParams);
      return;
    }
    org_id = *current;
  }
  if (!requireOrgMember(c, orgs_, org_id)) return;
  try {
    // The code passed on is the catalogue entry's, not the text from the path.
    EffectiveSetting s = settings_.Save(c.ctx(), org_id, middleware::UserID(c), form->code,
                                        req.enabled, req.template_key);
    response::OK(c, s);
  } catch (const std::exception& e) {
    // These two become 10004 and must be picked out first; the three refusals listed below go
    // through failMapped, which answers 10001 with the error's own message.
    if (errors::Is(e, formconfigcrud::kErrFormNotFound) ||
        errors::Is(e, formconfigcrud::kErrOrganizationNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
      return;
    }
    failMapped(c, e,
               {&formconfigcrud::kErrTemplateUnavailable, &formconfigcrud::kErrTemplateLocked,
                &formconfigcrud::kErrRequiredForm});
  }
}

// The steps keep a reference to the handler, so it must outlive the routes.
void RegisterFormConfigRoutes(const http::Group& gated, FormConfigHandler& h) {
  gated.GET("/form-catalog",
            {{"FormConfigHandler.Catalog", [&h](http::Context& c) { h.Catalog(c); }}});
  gated.GET("/form-settings/current",
            {{"FormConfigHandler.Current", [&h](http::Context& c) { h.Current(c); }}});
  // A body over this limit makes BodyText throw, which BindSaveRequest turns into a plain 10001.
  gated.PUT("/form-settings/:formCode",
            {{"FormConfigHandler.Save", [&h](http::Context& c) { h.Save(c); }}},
            http::RouteOptions{kFormSettingBodyLimit});
}

}  // namespace tamrel::handler
