#pragma once
// The basic-data pages of subject mappings: every standard R&D subject with the company
// finance subjects mapped onto it, saved or cleared one standard subject at a time.
#include "internal/usecase/accountsubjectmappingcrud/accountsubjectmappingcrud.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class AccountSubjectMappingHandler {
 public:
  AccountSubjectMappingHandler(accountsubjectmappingcrud::AccountSubjectMappingCrud& mappings,
                               authn::UseCase& auth)
      : mappings_(mappings), auth_(auth) {}

  void List(http::Context& c);    // GET "/account-subject-mappings"
  void Save(http::Context& c);    // PUT "/account-subject-mappings/:standardSubjectId"
  void Delete(http::Context& c);  // DELETE "/account-subject-mappings/:standardSubjectId"

 private:
  // The module check and the current organisation; none after answering.
  std::optional<uint64_t> gate(http::Context& c);

  accountsubjectmappingcrud::AccountSubjectMappingCrud& mappings_;
  authn::UseCase& auth_;
};

void RegisterAccountSubjectMappingRoutes(const http::Group& gated, AccountSubjectMappingHandler& h);

}  // namespace tamrel::handler
