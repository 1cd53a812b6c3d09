#pragma once
// The code-rule routes of the current organisation: list, read, create, update, delete
// and the spreadsheet import. Every route needs the module key master_data_code_rules.
#include <cstdint>

#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The byte limit of the create and update bodies.
inline constexpr uint64_t kCodeRuleBodyLimit = 64 * 1024;

class CodeRuleHandler {
 public:
  CodeRuleHandler(coderulecrud::CodeRuleCrud& rules, authn::UseCase& auth)
      : rules_(rules), auth_(auth) {}

  // GET "/code-rules": the list reply.
  void List(http::Context& c);
  // POST "/code-rules/import" (multipart "file"): {"imported_count","created_count",
  // "updated_count"}.
  void Import(http::Context& c);
  // POST "/code-rules": the stored rule.
  void Create(http::Context& c);
  // GET "/code-rules/:id": the rule.
  void Get(http::Context& c);
  // PUT "/code-rules/:id": the stored rule.
  void Update(http::Context& c);
  // DELETE "/code-rules/:id": {"deleted": true}.
  void Delete(http::Context& c);

 private:
  bool allowed(http::Context& c);

  coderulecrud::CodeRuleCrud& rules_;
  authn::UseCase& auth_;
};

inline CodeRuleHandler NewCodeRuleHandler(coderulecrud::CodeRuleCrud& rules, authn::UseCase& auth) {
  return CodeRuleHandler(rules, auth);
}

// The six routes on the gated API group.
void RegisterCodeRuleRoutes(const http::Group& gated, CodeRuleHandler& h);

}  // namespace tamrel::handler
