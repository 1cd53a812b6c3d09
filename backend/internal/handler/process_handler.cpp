#include "internal/handler/process_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/catalog_handler.hpp"
#include "internal/handler/module_gate.hpp"

namespace tamrel::handler {
namespace {

// processReq: "code" and "name" non-empty texts, "equipment_ids" a list of ids,
// "base_minutes" an integer. Answers 10001 "参数错误" and gives false otherwise.
bool bindProcessReq(http::Context& c, processcrud::ProcessInput* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  if (requireText(o, "code", &in->Code) && requireText(o, "name", &in->Name) &&
      readIDs(o, "equipment_ids", &in->EquipmentIDs) &&
      readInt(o, "base_minutes", &in->BaseMinutes)) {
    return true;
  }
  response::Fail(c, constants::kCodeInvalidParams);
  return false;
}

}  // namespace

bool ProcessHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleMasterDataProcesses);
}

void ProcessHandler::List(http::Context& c) {
  catalogueList(c, kProcessList, [&](auto org, const auto& lq) {
    return processes_.FindProcesses(c.ctx(), org, lq);
  });
}

void ProcessHandler::Import(http::Context& c) {
  if (!allowed(c)) return;
  catalogueImport(c, [&](importUpload& up) {
    return processes_.ImportProcesses(
        c.ctx(), {up.OrgID, up.UserID, up.FileName, std::move(up.Data)});
  });
}

void ProcessHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  processcrud::ProcessInput in;
  if (!bindProcessReq(c, &in)) return;
  in.OrgID = middleware::OrgID(c);
  if (!in.OrgID) {
    // A record of no organisation would be listed nowhere.
    response::Fail(c, constants::kCodeForbidden);
    return;
  }
  in.CreatorUserID = catalogueCreator(c);
  replyWith(c, [&] { return processes_.CreateProcess(c.ctx(), in); });
}

void ProcessHandler::Get(http::Context& c) {
  catalogueGet(c,
               [&](auto org, uint64_t id) { return processes_.FindProcess(c.ctx(), org, id); });
}

void ProcessHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  processcrud::ProcessInput in;
  if (!bindProcessReq(c, &in)) return;
  replyWith(c, [&] {
    return processes_.UpdateProcess(c.ctx(), middleware::OrgID(c), pathID(c), in);
  });
}

void ProcessHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  catalogueDelete(c, [&](auto org, const std::vector<uint64_t>& ids) {
    processes_.DeleteProcess(c.ctx(), org, ids);
  });
}

void RegisterProcessRoutes(const http::Group& gated, ProcessHandler& h) {
  RegisterCatalogueRoutes(gated, "/processes", "ProcessHandler", h);
}

}  // namespace tamrel::handler
