/*
 * Binds the process use case to the shared catalogue handler at compile time. ProcessRoutes holds
 * no state: its types, constants and static functions are the template argument of
 * CatalogueHandler, and each function forwards to the use case's own method name. Exceptions of
 * the use case are not caught here and reach the caller.
 */
#pragma once
// The routes of the process register: GET, POST "/processes", POST "/processes/import",
// GET, PUT, DELETE "/processes/:id". Writes need the module key master_data_processes.
#include "internal/constants/type.hpp"
#include "internal/handler/catalog_handler.hpp"
#include "internal/usecase/processcrud/processcrud.hpp"

namespace tamrel::handler {

struct ProcessRoutes {
  using UseCase = processcrud::ProcessCrud;
  using Input = processcrud::ProcessInput;
  static constexpr std::string_view kBase = "/processes";
  static constexpr std::string_view kName = "ProcessHandler";
  static constexpr std::string_view kModule = constants::kModuleMasterDataProcesses;
  static const ListParams& Params() { return kProcessList; }
  // Answers 10001 "参数错误" and gives false when the body does not bind.
  static bool Bind(http::Context& c, Input* in);

  // The optional organisation is passed on as it is, also when empty; what an empty one means is
  // decided in the use case.
  static auto Find(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org,
                   const ucbase::ListQuery& lq) {
    return u.FindProcesses(ctx, org, lq);
  }
  static auto Get(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org, uint64_t id) {
    return u.FindProcess(ctx, org, id);
  }
  static auto Create(UseCase& u, const Ctx& ctx, const Input& in) {
    return u.CreateProcess(ctx, in);
  }
  static auto Update(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org, uint64_t id,
                     const Input& in) {
    return u.UpdateProcess(ctx, org, id, in);
  }
  // Takes a list of ids and returns nothing, so a failure can only show as an exception.
  static void Delete(UseCase& u, const Ctx& ctx, std::optional<uint64_t> org,
                     const std::vector<uint64_t>& ids) {
    u.DeleteProcess(ctx, org, ids);
  }
  // Moves the file's bytes out of the upload to spare a copy; the caller must not read up.Data
  // afterwards.
  static auto Import(UseCase& u, const Ctx& ctx, importUpload& up) {
    return u.ImportProcesses(ctx, {up.OrgID, up.UserID, up.FileName, std::move(up.Data)});
  }
};

using ProcessHandler = CatalogueHandler<ProcessRoutes>;

inline ProcessHandler NewProcessHandler(processcrud::ProcessCrud& uc, authn::UseCase& auth) {
  return ProcessHandler(uc, auth);
}

inline void RegisterProcessRoutes(const http::Group& gated, ProcessHandler& h) {
  RegisterCatalogueRoutes(gated, h);
}

}  // namespace tamrel::handler
