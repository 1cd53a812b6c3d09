#pragma once
// The account-subject tree: read by every signed-in user (the journal page and the
// project inventory ledger show it), grown by users with the module key finance.
#include "internal/usecase/accountsubjectcrud/accountsubjectcrud.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class AccountSubjectHandler {
 public:
  AccountSubjectHandler(accountsubjectcrud::AccountSubjectCrud& subjects, authn::UseCase& auth)
      : subjects_(subjects), auth_(auth) {}

  void List(http::Context& c);    // GET "/account-subjects"
  void Create(http::Context& c);  // POST "/account-subjects"

 private:
  accountsubjectcrud::AccountSubjectCrud& subjects_;
  authn::UseCase& auth_;
};

void RegisterAccountSubjectRoutes(const http::Group& gated, AccountSubjectHandler& h);

}  // namespace tamrel::handler
