#pragma once
// The routes of the process register: GET, POST "/processes", POST "/processes/import",
// GET, PUT, DELETE "/processes/:id". Writes need the module key master_data_processes.
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/processcrud/processcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class ProcessHandler {
 public:
  ProcessHandler(processcrud::ProcessCrud& processes, authn::UseCase& auth)
      : processes_(processes), auth_(auth) {}

  void List(http::Context& c);
  void Import(http::Context& c);
  void Create(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  bool allowed(http::Context& c);

  processcrud::ProcessCrud& processes_;
  authn::UseCase& auth_;
};

inline ProcessHandler NewProcessHandler(processcrud::ProcessCrud& m, authn::UseCase& auth) {
  return ProcessHandler(m, auth);
}

void RegisterProcessRoutes(const http::Group& gated, ProcessHandler& h);

}  // namespace tamrel::handler
