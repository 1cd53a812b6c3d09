#pragma once
// The R&D expenditure journal (研发支出序时账): query with balances, export, import and
// deletion of a subject's lines over a period; all need the module key finance.
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/journalentrycrud/journalentrycrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class JournalEntryHandler {
 public:
  JournalEntryHandler(journalentrycrud::JournalEntryCrud& journal, authn::UseCase& auth)
      : journal_(journal), auth_(auth) {}

  void List(http::Context& c);           // GET "/journal-entries"
  void Export(http::Context& c);         // GET "/journal-entries/export"
  void Import(http::Context& c);         // POST "/journal-entries/import"
  void DeleteByRange(http::Context& c);  // DELETE "/journal-entries"

 private:
  bool allowed(http::Context& c);

  journalentrycrud::JournalEntryCrud& journal_;
  authn::UseCase& auth_;
};

// The query parameters, trimmed and checked; false after answering 10001.
bool parseJournalEntryQuery(http::Context& c, journalentrycrud::JournalEntryQuery* out);

void RegisterJournalEntryRoutes(const http::Group& gated, JournalEntryHandler& h);

}  // namespace tamrel::handler
