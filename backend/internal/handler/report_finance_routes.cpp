// The two forms of the finance menu on the report frame: the monthly fuel-and-power report
// (list, one, generate) and the monthly equipment fee form (list, one, create, update),
// all guarded by the finance key.
#include <boost/json.hpp>

#include "internal/constants/errcode.hpp"
#include "internal/constants/type.hpp"
#include "internal/handler/bind.hpp"
#include "internal/handler/query.hpp"
#include "internal/handler/report_handler.hpp"
#include "internal/response/response.hpp"
#include "internal/usecase/reporting/finance_forms.hpp"

namespace tamrel::handler {
namespace {

namespace rp = reporting;

// The reads are chained, so the first member that fails stops the rest and leaves b partly filled.
// generateRoute then answers 10001 and drops the body, so the half-read values never reach the
// generation.
bool bindBurn(const boost::json::object& o, rp::MonthlyBurnGenerateInput* b) {
  return readText(o, "report_month", &b->report_month) &&
         readDecimal(o, "burn_total_hours", &b->burn_total_hours) &&
         readDecimal(o, "total_water_fee", &b->total_water_fee) &&
         readDecimal(o, "total_electric_fee", &b->total_electric_fee) &&
         readDecimal(o, "total_gas_fee", &b->total_gas_fee);
}

// Fills one line in place and stops at the first member that fails. bindFeeBody adds the line to
// the list only after the whole chain has succeeded.
bool bindFeeLine(const boost::json::object& o, rp::MonthlyEquipmentFeeItemInput* l) {
  return readText(o, "voucher_no", &l->voucher_no) &&
         readDecimal(o, "contract_amount", &l->contract_amount) &&
         readDecimal(o, "amount", &l->amount) &&
         readDecimal(o, "original_value", &l->original_value) &&
         readDecimal(o, "input_tax", &l->input_tax) && readText(o, "supplier", &l->supplier) &&
         readText(o, "voucher_summary", &l->voucher_summary) &&
         readID(o, "project_id", &l->project_id) && readText(o, "remark", &l->remark) &&
         readText(o, "asset_code", &l->asset_code) &&
         readText(o, "account_subject", &l->account_subject);
}

// {"report_month", "items": [...]}: a missing list is no lines; a line that is not an
// object, or a member of the wrong type, fails the reading.
bool bindFeeBody(const boost::json::object& o, rp::MonthlyEquipmentFeeSaveInput* b) {
  if (!readText(o, "report_month", &b->report_month)) return false;
  auto it = o.find("items");
  // An explicit null counts as a missing list: {"report_month": "2024-01", "items": null} succeeds
  // with no lines, while "items": {} fails at the array check below.
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_array()) return false;
  for (const boost::json::value& v : it->value().as_array()) {
    if (!v.is_object()) return false;
    // A new line for each element, so nothing read for one element can carry over into the next.
    rp::MonthlyEquipmentFeeItemInput line;
    if (!bindFeeLine(v.as_object(), &line)) return false;
    // Lines keep the order of the array. If a later element fails, the earlier ones are already in
    // b, so a caller must discard b when this returns false.
    b->items.push_back(std::move(line));
  }
  return true;
}

// The equipment fee writes map "record not found" to 10004 when `not_found` says so
// (the update), and answer as a generation otherwise.
void replyFeeWrite(ReportHandler& h, http::Context& c, bool update) {
  boost::json::object o;
  // readBody has already answered when it gives false; a second answer here would be wrong.
  if (!h.readBody(c, &o)) return;
  rp::MonthlyEquipmentFeeSaveInput body;
  if (!bindFeeBody(o, &body)) {
    h.failParams(c);
    return;
  }
  // Only the PUT path has an :id to read. A create carries 0, which is not passed to the save
  // call.
  const uint64_t id = update ? pathID(c) : 0;
  try {
    // Both writes give the same report type, so one try block and one answer serve them. The write
    // finishes before the answer is begun, which leaves the catch free to choose the code.
    const rp::MonthlyEquipmentFeeReport r =
        update ? rp::UpdateMonthlyEquipmentFee(h.uc(), c.ctx(), middleware::UserID(c), middleware::OrgID(c), id,
                                               body.report_month, body.items)
               : rp::SaveMonthlyEquipmentFee(h.uc(), c.ctx(), middleware::UserID(c), middleware::OrgID(c),
                                             body.report_month, body.items);
    response::OK(c, [&](json::Writer& w) { w.BeginObject().Member("ok", true).Member("id", r.id).EndObject(); });
  } catch (const std::exception& e) {
    if (update && errors::Is(e, rp::kErrNotFound)) {
      response::Fail(c, constants::kCodeNotFound);
    } else {
      failUsecase(c, e);
    }
  }
}

}  // namespace

void RegisterFinanceFormRoutes(const http::Group& gated, ReportHandler& h) {
  const std::string s = "ReportHandler.";
  // Wraps a route function so that the module check runs before it, and so before any body is
  // read. The closure owns fn but keeps only a reference to h, so the handler must outlive the
  // registered routes.
  auto guarded = [&h](std::function<void(ReportHandler&, http::Context&)> fn) {
    return [&h, fn = std::move(fn)](http::Context& c) {
      if (!h.allowed(c, constants::kModuleFinance)) return;
      fn(h, c);
    };
  };
  gated.GET("/finance/monthly-burn", {{s + "ListMonthlyBurn", guarded(listRoute(rp::ListMonthlyBurn))}});
  gated.GET("/finance/monthly-burn/:id", {{s + "GetMonthlyBurn", guarded(getRoute(rp::GetMonthlyBurn))}});
  // The body may hold 64 * 1024 = 65536 bytes. bindBurn fills the input, the lambda runs the
  // generation, and only the stored report's id goes back to replyGenerated for the answer.
  gated.POST("/finance/monthly-burn/generate",
             {{s + "GenerateMonthlyBurn",
               guarded(generateRoute<rp::MonthlyBurnGenerateInput>(
                   bindBurn, [](rp::UseCase& uc, const Ctx& ctx, uint64_t user, std::optional<uint64_t> org,
                                const rp::MonthlyBurnGenerateInput& b) {
                     return rp::GenerateMonthlyBurn(uc, ctx, user, org, b.report_month, b.burn_total_hours,
                                                    b.total_water_fee, b.total_electric_fee, b.total_gas_fee)
                         .id;
                   }))}},
             http::RouteOptions{kReportBodyLimit});
  gated.GET("/finance/monthly-equipment-fee",
            {{s + "ListMonthlyEquipmentFee", guarded(listRoute(rp::ListMonthlyEquipmentFee))}});
  gated.GET("/finance/monthly-equipment-fee/:id",
            {{s + "GetMonthlyEquipmentFee", guarded(getRoute(rp::GetMonthlyEquipmentFee))}});
  // The limit here is 8 << 20 = 8388608 bytes, 128 times that of a generation, because the form
  // carries a list of lines. The false selects the create, as this path has no :id.
  gated.POST("/finance/monthly-equipment-fee",
             {{s + "SaveMonthlyEquipmentFee",
               guarded([](ReportHandler& h, http::Context& c) { replyFeeWrite(h, c, false); })}},
             http::RouteOptions{kEquipmentFeeBodyLimit});
  // The true makes replyFeeWrite take the id from the path and answer a missing record with the
  // not-found code.
  gated.PUT("/finance/monthly-equipment-fee/:id",
            {{s + "UpdateMonthlyEquipmentFee",
              guarded([](ReportHandler& h, http::Context& c) { replyFeeWrite(h, c, true); })}},
            http::RouteOptions{kEquipmentFeeBodyLimit});
}

}  // namespace tamrel::handler
