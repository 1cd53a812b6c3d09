#pragma once
// The routes of the inspection documents: the option lists of the form, a project's list
// and create, and read, update, delete, effect, uneffect and snapshot of one document.
// Every write sits behind the form gate of "inspection_doc"; reads pass it.
#include "internal/handler/form_gate.hpp"
#include "internal/usecase/inspectiondoccrud/inspectiondoccrud.hpp"
#include "internal/usecase/projectcrud/projectcrud.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

class InspectionDocHandler {
 public:
  InspectionDocHandler(inspectiondoccrud::InspectionDocCrud& docs,
                       projectcrud::ProjectCrud& projects, FormGate& forms)
      : docs_(docs), projects_(projects), forms_(forms) {}

  // GET "/inspection-docs/meta": the option lists; needs no organisation.
  void Meta(http::Context& c);
  // GET, POST "/projects/:id/inspection-docs".
  void List(http::Context& c);
  void Create(http::Context& c);
  // GET, PUT, DELETE "/inspection-docs/:insId".
  void Get(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  // POST "/inspection-docs/:insId/effect", ".../uneffect", ".../snapshot".
  void Effect(http::Context& c);
  void Uneffect(http::Context& c);
  void SaveSnapshot(http::Context& c);

 private:
  // The writable gate of the path document, then its creator check.
  bool authorizeOwnWrite(http::Context& c, uint64_t id);

  inspectiondoccrud::InspectionDocCrud& docs_;
  projectcrud::ProjectCrud& projects_;
  FormGate& forms_;
};

inline InspectionDocHandler NewInspectionDocHandler(inspectiondoccrud::InspectionDocCrud& docs,
                                                    projectcrud::ProjectCrud& projects,
                                                    FormGate& forms) {
  return InspectionDocHandler(docs, projects, forms);
}

void RegisterInspectionDocRoutes(const http::Group& gated, InspectionDocHandler& h,
                                 FormGate& forms);

}  // namespace tamrel::handler
