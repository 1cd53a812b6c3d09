/*
 * Refuses writes to forms that the current organisation has off and hands out template keys. The
 * two step builders wrap Ensure for the router; Ensure and ActiveTemplateForOrg both get the
 * setting through effective, which keeps it in the request's store. A false, null or empty result
 * means that the reply is already written, so the caller must stop without answering again.
 */
#include "internal/handler/form_gate.hpp"

#include "internal/constants/errcode.hpp"
#include "internal/formcatalog/formcatalog.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {

bool isReadMethod(std::string_view method) {
  // Whatever is not matched counts as a write, so an unfamiliar method meets the gate.
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

http::Step FormGate::RequireWrite(std::string form_code) {
  // Built before form_code is moved into the lambda below, which leaves the parameter unusable.
  std::string name = "FormGate.RequireWrite(" + form_code + ")";
  // The step captures this, so the gate must outlive the routes.
  return {std::move(name), [this, code = std::move(form_code)](http::Context& c) {
            if (isReadMethod(c.method())) return;
            // Ensure only answers; Abort is what keeps the later steps from running.
            if (!Ensure(c, code)) c.Abort();
          }};
}

http::Step FormGate::RequireSheetTypeWrite(std::string param) {
  std::string name = "FormGate.RequireSheetTypeWrite(" + param + ")";
  return {std::move(name), [this, param = std::move(param)](http::Context& c) {
            if (isReadMethod(c.method())) return;
            std::optional<std::string> code = formcatalog::FormCodeForSheetType(c.Param(param));
            if (!code) return;
            if (!Ensure(c, *code)) c.Abort();
          }};
}

const formconfigcrud::EffectiveSetting* FormGate::effective(http::Context& c, uint64_t org_id,
                                                            std::string_view form_code) {
  // Both parts are needed, as in "form_setting:7:work_log": ActiveTemplateForOrg may ask for
  // another organisation than Ensure did in the same request.
  const std::string key =
      "form_setting:" + utils::FormatUint(org_id) + ":" + std::string(form_code);
  if (const auto* cached = c.GetAs<formconfigcrud::EffectiveSetting>(key)) return cached;
  try {
    // Only a successful read is stored, so after a failure the next call tries again.
    c.Set(key, settings_.EffectiveForForm(c.ctx(), org_id, form_code));
  } catch (const std::exception& e) {
    if (errors::Is(e, formconfigcrud::kErrFormNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      response::FailInternal(c, e);
    }
    return nullptr;
  }
  return c.GetAs<formconfigcrud::EffectiveSetting>(key);
}

bool FormGate::Ensure(http::Context& c, std::string_view form_code) {
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return false;
  }
  const formconfigcrud::EffectiveSetting* s = effective(c, *org, form_code);
  if (s == nullptr) return false;
  if (!s->enabled) {
    response::FailMsg(c, constants::kCodeForbidden, "该公司未开通「" + s->name + "」，暂不能操作");
    return false;
  }
  return true;
}

std::optional<std::string> FormGate::ActiveTemplate(http::Context& c, std::string_view form_code) {
  std::optional<uint64_t> org = middleware::OrgID(c);
  if (!org) {
    response::Fail(c, constants::kCodeForbidden);
    return std::nullopt;
  }
  return ActiveTemplateForOrg(c, *org, form_code);
}

// The organisation is taken as given: whether it exists or the user belongs to it is for the
// caller to settle.
std::optional<std::string> FormGate::ActiveTemplateForOrg(http::Context& c, uint64_t org_id,
                                                          std::string_view form_code) {
  const formconfigcrud::EffectiveSetting* s = effective(c, org_id, form_code);
  if (s == nullptr) return std::nullopt;
  if (s->template_key.empty()) {
    response::FailMsg(c, constants::kCodeInternal, formconfigcrud::kErrTemplateUnavailable.text);
    return std::nullopt;
  }
  return s->template_key;
}

}  // namespace tamrel::handler
