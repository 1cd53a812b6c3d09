/*
 * Registers the report centre's routes and holds the common steps they answer through. A per-type
 * request passes a module check, then runs a route function that comes back here through
 * replyList, replyGet, or readBody and replyGenerated, where exceptions become response codes.
 * Requests on one stored report first look up its header, because its type decides which module
 * key is needed. The handler holds references to two use cases and the routes hold a reference to
 * the handler, so all of them must outlive the router.
 */
#include "internal/handler/report_handler.hpp"

#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/reporting/lookup.hpp"

namespace tamrel::handler {
namespace {

bool isNotFound(const std::exception& e) { return errors::Is(e, orm::kErrRecordNotFound); }

void failRead(http::Context& c, const std::exception& e) {
  if (isNotFound(e)) {
    response::Fail(c, constants::kCodeNotFound);
  } else {
    response::FailInternal(c, e);
  }
}

}  // namespace

// A plain function that the getRoute template in the header can call, so that header need not
// include the ones this file uses for pathID.
uint64_t reportPathID(const http::Context& c) { return pathID(c); }

bool ReportHandler::allowed(http::Context& c, std::string_view key) {
  // requireModule writes the refusal itself, so callers only return on false.
  return requireModule(c, auth_, middleware::UserID(c), key);
}

// Lists and details (a ledger's rows) can be long: they are written as they are encoded.
void ReportHandler::replyList(http::Context& c, const std::function<void(json::Writer&)>& write) {
  try {
    // The callable runs inside this call, so errors from its query reach the catch. listRoute
    // loads its items before it opens the array, so a failed query has written nothing.
    response::OKStreamed(c, write);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void ReportHandler::replyGet(http::Context& c, const std::function<void(json::Writer&)>& write) {
  try {
    response::OKStreamed(c, write);
  } catch (const std::exception& e) {
    // The difference from replyList: a single report can be missing, and failRead gives that its
    // own code.
    failRead(c, e);
  }
}

bool ReportHandler::readBody(http::Context& c, boost::json::object* out) {
  // JSON null reads as an empty object; an empty body or any other value is refused.
  try {
    // BodyText gives a copy: keep it alive while it is parsed.
    const std::string body = c.BodyText();
    // With an error code, malformed text is reported in ec instead of being thrown, and falls
    // through to bindObject.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    // Only a literal null is settled here: the body null gives {} and true, while [1] goes on to
    // bindObject and is refused there.
    if (!ec && v.is_null()) {
      *out = {};
      return true;
    }
  } catch (const std::exception&) {
    // Over the limit: refused below like any other unreadable body.
  }
  // Reads the body again from the context and answers a refusal itself, so callers must not answer
  // after false.
  return bindObject(c, out);
}

void ReportHandler::failParams(http::Context& c) {
  response::Fail(c, constants::kCodeInvalidParams);
}

void ReportHandler::replyGenerated(http::Context& c, const std::function<uint64_t()>& generate) {
  try {
    // Runs before the answer is begun, so an exception can still pick the response code.
    const uint64_t id = generate();
    response::OK(c, [&](json::Writer& w) {
      w.BeginObject().Member("ok", true).Member("id", id).EndObject();
    });
  } catch (const std::exception& e) {
    if (errors::Is(e, reporting::kErrNoProjectAccess)) {
      response::Fail(c, constants::kCodeForbidden);
    } else if (errors::Is(e, reporting::kErrProjectNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      failUsecase(c, e);
    }
  }
}

// The stored report's own key guards its sources: salary sources carry everyone's pay.
bool ReportHandler::allowedForStored(http::Context& c) {
  std::string key;
  try {
    // The header is looked up within the caller's organisation and before the permission check,
    // since the key depends on the report's type.
    key = reporting::ReportModuleKey(
        uc_.findReportHeader(c.ctx(), middleware::OrgID(c), pathID(c)).report_type);
  } catch (const std::exception& e) {
    failRead(c, e);
    return false;
  }
  return allowed(c, key);
}

void ReportHandler::ListRowSources(http::Context& c) {
  const std::optional<uint64_t> org = middleware::OrgID(c);
  if (!allowedForStored(c)) return;
  try {
    auto sources = uc_.ListRowSources(c.ctx(), org, pathID(c), rowID(c));
    response::OK(c, sources);
  } catch (const std::exception& e) {
    failRead(c, e);
  }
}

void ReportHandler::DeleteAggregate(http::Context& c) {
  const std::optional<uint64_t> org = middleware::OrgID(c);
  if (!allowedForStored(c)) return;
  try {
    // The module key alone may not be enough: the user's id goes along, and a refusal because the
    // user is not the creator is answered as forbidden with its own text.
    uc_.DeleteReport(c.ctx(), org, middleware::UserID(c), pathID(c));
    replyOK(c);
  } catch (const std::exception& e) {
    if (errors::Is(e, reporting::kErrReportNotCreator)) {
      response::FailMsg(c, constants::kCodeForbidden, reporting::kErrReportNotCreator.text);
    } else {
      failRead(c, e);
    }
  }
}

void ReportHandler::ListArchiveOptions(http::Context& c) {
  try {
    response::OK(c, reporting::ListArchiveReportOptions(uc_, c.ctx(), middleware::OrgID(c)));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void RegisterReportRoutes(const http::Group& gated, ReportHandler& h) {
  const std::string s = "ReportHandler.";
  RegisterFinanceFormRoutes(gated, h);
  gated.GET("/reports/aggregate/:id/rows/:rowId/sources",
            {{s + "ListRowSources", [&h](http::Context& c) { h.ListRowSources(c); }}});
  gated.DELETE("/reports/aggregate/:id",
               {{s + "DeleteAggregate", [&h](http::Context& c) { h.DeleteAggregate(c); }}});
  gated.GET("/reports/archive-options",
            {{s + "ListArchiveOptions", [&h](http::Context& c) { h.ListArchiveOptions(c); }}});
  // Every per-type route checks the type's module key before anything else.
  auto guarded = [&h](const ReportTypeRoutes* t, const ReportRouteFn* fn) {
    // The closure keeps pointers into the route table, which stay valid because the table is a
    // static vector handed out as const.
    return [&h, t, fn](http::Context& c) {
      if (!h.allowed(c, t->module)) return;
      (*fn)(h, c);
    };
  };
  const std::vector<ReportTypeRoutes>& table = ReportTypeRouteTable();
  for (const ReportTypeRoutes& t : table) {
    // For the segment "worktime" this gives /reports/worktime and /reports/worktime/:id, handled
    // as ReportHandler.ListWorktime and ReportHandler.GetWorktime.
    const std::string base = "/reports/" + std::string(t.segment), name(t.name);
    gated.GET(base, {{s + "List" + name, guarded(&t, &t.list)}});
    gated.GET(base + "/:id", {{s + "Get" + name, guarded(&t, &t.get)}});
  }
  for (std::string_view seg : ReportGenerateOrder()) {
    for (const ReportTypeRoutes& t : table) {
      // Looks up each segment of the second list in the table. A segment without a table line
      // registers nothing, and a table line missing from the list gets no generation route, so a
      // new type needs both.
      if (t.segment != seg) continue;
      gated.POST("/reports/" + std::string(t.segment) + "/generate",
                 {{s + "Generate" + std::string(t.name), guarded(&t, &t.generate)}},
                 http::RouteOptions{kReportBodyLimit});
    }
  }
}

}  // namespace tamrel::handler
