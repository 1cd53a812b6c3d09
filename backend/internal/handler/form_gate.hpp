#pragma once
// The form gate: refuses writes to a form that the current organisation has switched
// off, and tells the feature handlers which template key new records get. The router
// puts one gate step in front of every write route of a form; the handlers of those
// features may also ask it directly. What it reads is kept in the request's store, so a
// request that consults one form several times (gate, then template) reads it once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/usecase/formconfigcrud/formconfigcrud.hpp"
#include "platform/http/context.hpp"

namespace tamrel::handler {

// GET, HEAD and OPTIONS (exactly, upper case): requests that never change a form.
bool isReadMethod(std::string_view method);

class FormGate {
 public:
  explicit FormGate(formconfigcrud::UseCase& settings) : settings_(settings) {}

  // The step "FormGate.RequireWrite(<form code>)": reads pass; any other request passes
  // only when Ensure passes for the form.
  http::Step RequireWrite(std::string form_code);
  // The step "FormGate.RequireSheetTypeWrite(<param>)": reads pass; otherwise the path
  // parameter names a project sheet type, whose form must pass Ensure. A value that is
  // no sheet type passes (the operation refuses it).
  http::Step RequireSheetTypeWrite(std::string param);

  // True when the current organisation has the form enabled. Otherwise it has answered:
  // 10003 without a current organisation or for a disabled form ("该公司未开通「<name>」，
  // 暂不能操作"), 10004 for a code outside the catalogue, 10005 when reading fails.
  bool Ensure(http::Context& c, std::string_view form_code);
  // The current organisation's template key for the form; none after answering 10003
  // (no current organisation) or as ActiveTemplateForOrg.
  std::optional<std::string> ActiveTemplate(http::Context& c, std::string_view form_code);
  // The organisation's template key for the form, enabled or not; none after answering
  // a read failure (as Ensure) or 10005 "模板不存在或不可用" for an empty key.
  std::optional<std::string> ActiveTemplateForOrg(http::Context& c, uint64_t org_id,
                                                  std::string_view form_code);

 private:
  // The effective setting, read once per request and form; null after answering.
  const formconfigcrud::EffectiveSetting* effective(http::Context& c, uint64_t org_id,
                                                    std::string_view form_code);

  formconfigcrud::UseCase& settings_;
};

inline FormGate NewFormGate(formconfigcrud::UseCase& settings) { return FormGate(settings); }

}  // namespace tamrel::handler
