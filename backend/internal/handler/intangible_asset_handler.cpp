/*
 * Connects the asset register's routes to its use case. Each method passes the finance module gate
 * first, then binds its list query or body where it has one, and calls the use case with the
 * current organisation, so an asset id from the path is always looked up together with that
 * organisation. Methods that address one asset send their errors through failAsset, while the two
 * list reads answer every exception as an internal failure. The handler holds only references and
 * must outlive its registered routes.
 */
#include "internal/handler/intangible_asset_handler.hpp"

#include <boost/json.hpp>
#include <string>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/query.hpp"
#include "internal/middleware/auth.hpp"
#include "internal/response/response.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::handler {
namespace {

using intangibleassetcrud::IntangibleAssetInput;

// The body of create and update; answers 10001 "参数错误" and gives false when it does
// not bind. Absent members stay empty (the use case names what is missing).
bool bindAssetRequest(http::Context& c, IntangibleAssetInput* in) {
  boost::json::object o;
  if (!bindObject(c, &o)) return false;
  // The chain stops at the first member that does not bind, so the input may be half filled when
  // this gives false. Callers must return at once, as the refusal has already been sent.
  const bool ok = readText(o, "order_number", &in->order_number) &&
                  readText(o, "description", &in->description) &&
                  readText(o, "asset_name", &in->asset_name) &&
                  readText(o, "asset_code", &in->asset_code) && readDecimal(o, "amount", &in->amount) &&
                  readText(o, "capitalization_date", &in->capitalization_date);
  if (!ok) response::Fail(c, constants::kCodeInvalidParams);
  return ok;
}

// 10004 with the code's message for a missing asset, else as failUsecase.
void failAsset(http::Context& c, const std::exception& e) {
  // A missing record is picked out first so that it gets the not-found code; handing it straight
  // to failUsecase would skip that choice.
  if (errors::Is(e, orm::kErrRecordNotFound)) {
    response::Fail(c, constants::kCodeNotFound);
  } else {
    failUsecase(c, e);
  }
}

}  // namespace

bool IntangibleAssetHandler::allowed(http::Context& c) {
  return requireModule(c, auth_, middleware::UserID(c), constants::kModuleFinance);
}

void IntangibleAssetHandler::List(http::Context& c) {
  if (!allowed(c)) return;
  ucbase::ListQuery lq;
  // The accepted filters, sorting and paging come from kIntangibleAssetList; a query it refuses
  // ends the request before the use case is called.
  if (!readList(c, kIntangibleAssetList, &lq)) return;
  try {
    intangibleassetcrud::IntangibleAssetPage page =
        assets_.FindIntangibleAssets(c.ctx(), middleware::OrgID(c), lq);
    response::List(c, page.items, page.total);
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void IntangibleAssetHandler::Create(http::Context& c) {
  if (!allowed(c)) return;
  IntangibleAssetInput in;
  if (!bindAssetRequest(c, &in)) return;
  // Create has no id to look up, so it replies through replyWith and needs no not-found case.
  replyWith(c, [&] { return assets_.Create(c.ctx(), middleware::OrgID(c), in); });
}

void IntangibleAssetHandler::ListOrderNumbers(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // This returns a plain list, without the total that List sends along with its page.
    response::OK(c, assets_.ListOrderNumbers(c.ctx(), middleware::OrgID(c)));
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
  }
}

void IntangibleAssetHandler::Get(http::Context& c) {
  if (!allowed(c)) return;
  try {
    response::OK(c, assets_.Find(c.ctx(), middleware::OrgID(c), pathID(c)));
  } catch (const std::exception& e) {
    failAsset(c, e);  // a read refuses nothing, so every other error is 10005
  }
}

void IntangibleAssetHandler::Update(http::Context& c) {
  if (!allowed(c)) return;
  IntangibleAssetInput in;
  // The body is bound before the asset is looked up, so a malformed body for an unknown id is
  // answered as a parameter error, not as not found.
  if (!bindAssetRequest(c, &in)) return;
  try {
    response::OK(c, assets_.Update(c.ctx(), middleware::OrgID(c), pathID(c), in));
  } catch (const std::exception& e) {
    failAsset(c, e);
  }
}

void IntangibleAssetHandler::Delete(http::Context& c) {
  if (!allowed(c)) return;
  try {
    // The success reply follows the delete, so an exception skips it and only the error is
    // answered.
    assets_.Delete(c.ctx(), middleware::OrgID(c), pathID(c));
    replyDeleted(c);
  } catch (const std::exception& e) {
    failAsset(c, e);
  }
}

void RegisterIntangibleAssetRoutes(const http::Group& gated, IntangibleAssetHandler& h) {
  const http::RouteOptions body{kIntangibleAssetBodyLimit};
  // Builds one named step per method. The member pointer is copied into the inner lambda, while
  // the handler is captured by reference and has to outlive the routes.
  auto op = [&h](std::string name, void (IntangibleAssetHandler::*fn)(http::Context&)) {
    return http::Step{"IntangibleAssetHandler." + name, [&h, fn](http::Context& c) { (h.*fn)(c); }};
  };
  gated.GET("/finance/intangible-assets", {op("List", &IntangibleAssetHandler::List)});
  gated.POST("/finance/intangible-assets", {op("Create", &IntangibleAssetHandler::Create)}, body);
  gated.GET("/finance/intangible-assets/order-numbers",
            {op("ListOrderNumbers", &IntangibleAssetHandler::ListOrderNumbers)});
  gated.GET("/finance/intangible-assets/:id", {op("Get", &IntangibleAssetHandler::Get)});
  // Only create and update read a body, so only they carry the body limit.
  gated.PUT("/finance/intangible-assets/:id", {op("Update", &IntangibleAssetHandler::Update)}, body);
  gated.DELETE("/finance/intangible-assets/:id", {op("Delete", &IntangibleAssetHandler::Delete)});
}

}  // namespace tamrel::handler
