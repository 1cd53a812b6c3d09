#pragma once
// The report centre's routes: per report type a list, one stored report and its
// generation; and three routes shared by every stored report (a row's sources, the
// deletion, the archive options). Every guarded route checks its module key first,
// before the body is read or anything is called.
//
// The per-type routes come from one table (report_routes.cpp): a line per report type
// names its path segment, its handler name, its module key and three route functions,
// usually made with listRoute, getRoute and generateRoute below.
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/middleware/auth.hpp"
#include "internal/usecase/authn/authn.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/http/context.hpp"
#include "platform/http/router.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::handler {

// The byte limit of a generation body.
inline constexpr uint64_t kReportBodyLimit = 64 * 1024;
// The byte limit of an equipment fee form: 500 lines of long texts, escaped.
inline constexpr uint64_t kEquipmentFeeBodyLimit = 8u << 20;

class ReportHandler {
 public:
  ReportHandler(reporting::UseCase& uc, authn::UseCase& auth) : uc_(uc), auth_(auth) {}

  reporting::UseCase& uc() { return uc_; }

  // GET "/reports/aggregate/:id/rows/:rowId/sources": the row's sources. The stored
  // report's module key is required (salary sources carry everyone's pay).
  void ListRowSources(http::Context& c);
  // DELETE "/reports/aggregate/:id": {"ok": true}.
  void DeleteAggregate(http::Context& c);
  // GET "/reports/archive-options".
  void ListArchiveOptions(http::Context& c);

  // --- the frame of the per-type routes ---
  // True when the session user holds `key`; otherwise answered (10003 / 10005).
  bool allowed(http::Context& c, std::string_view key);
  // The JSON array the callable writes; any error answers 10005 with its text.
  void replyList(http::Context& c, const std::function<void(json::Writer&)>& write);
  // The detail the callable writes; "record not found" answers 10004, others 10005.
  void replyGet(http::Context& c, const std::function<void(json::Writer&)>& write);
  // Reads the body as a JSON object (null reads as {}); answers 10001 "参数错误" and gives
  // false for an empty body, a body that is not an object, or one over the limit.
  bool readBody(http::Context& c, boost::json::object* out);
  // 10001 "参数错误".
  void failParams(http::Context& c);
  // {"ok": true, "id": id} of the callable's stored report; its errors as failUsecase
  // (validation errors 10001 with their text, others 10005).
  void replyGenerated(http::Context& c, const std::function<uint64_t()>& generate);

 private:
  // The stored report's own module key, read from its header (no organisation or no such
  // report: 10004 first).
  bool allowedForStored(http::Context& c);

  reporting::UseCase& uc_;
  authn::UseCase& auth_;
};

using ReportRouteFn = std::function<void(ReportHandler&, http::Context&)>;

// One report type's three routes.
struct ReportTypeRoutes {
  std::string_view segment;  // "rd-salary-allocation"
  std::string_view name;     // "RDSalaryAllocation": ReportHandler.List<name>, ...
  std::string_view module;   // module key of the three routes
  ReportRouteFn list;
  ReportRouteFn get;
  ReportRouteFn generate;
};

// The registered types in the order of their list and get routes.
const std::vector<ReportTypeRoutes>& ReportTypeRouteTable();
// The segments in the order of the generation routes.
const std::vector<std::string_view>& ReportGenerateOrder();

// GET list: `list(uc, ctx, org)` gives the header payloads.
template <typename F>
ReportRouteFn listRoute(F list) {
  return [list](ReportHandler& h, http::Context& c) {
    h.replyList(c, [&](json::Writer& w) {
      auto items = list(h.uc(), c.ctx(), middleware::OrgID(c));
      w.BeginArray();
      for (const auto& it : items) reporting::WritePayload(w, it);
      w.EndArray();
    });
  };
}
uint64_t reportPathID(const http::Context& c);
// GET one: `get(uc, ctx, org, id)` gives the detail (written by reporting::WriteDetail or
// a WriteDetail found for it).
template <typename F>
ReportRouteFn getRoute(F get) {
  return [get](ReportHandler& h, http::Context& c) {
    h.replyGet(c, [&](json::Writer& w) {
      auto d = get(h.uc(), c.ctx(), middleware::OrgID(c), reportPathID(c));
      using reporting::WriteDetail;
      WriteDetail(w, d);  // a type's own WriteDetail is found beside it
    });
  };
}
// POST generate with a body: `bind(o, &body)` reads the body's members (false: 10001
// "参数错误"); `gen(uc, ctx, user, org, body)` stores the report and gives its id.
template <typename Body, typename Bind, typename Gen>
ReportRouteFn generateRoute(Bind bind, Gen gen) {
  return [bind, gen](ReportHandler& h, http::Context& c) {
    boost::json::object o;
    if (!h.readBody(c, &o)) return;
    Body body{};
    if (!bind(o, &body)) {
      h.failParams(c);
      return;
    }
    h.replyGenerated(c, [&] {
      return gen(h.uc(), c.ctx(), middleware::UserID(c), middleware::OrgID(c), body);
    });
  };
}
// POST generate without a body (the body is never read): `gen(uc, ctx, user, org)`.
template <typename Gen>
ReportRouteFn generateNoBodyRoute(Gen gen) {
  return [gen](ReportHandler& h, http::Context& c) {
    h.replyGenerated(c, [&] { return gen(h.uc(), c.ctx(), middleware::UserID(c), middleware::OrgID(c)); });
  };
}

// Registers the finance forms' routes, then the shared routes, then every type's list
// and get, then every generation.
void RegisterReportRoutes(const http::Group& gated, ReportHandler& h);
// The seven routes of the monthly fuel-and-power report and the equipment fee form.
void RegisterFinanceFormRoutes(const http::Group& gated, ReportHandler& h);

inline ReportHandler NewReportHandler(reporting::UseCase& uc, authn::UseCase& auth) {
  return ReportHandler(uc, auth);
}

}  // namespace tamrel::handler
