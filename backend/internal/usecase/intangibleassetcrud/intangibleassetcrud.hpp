#pragma once
// The intangible-asset register of an organisation: capitalised assets of R&D work, each
// tied by a customer order number to the project whose order-number list holds it.
//
// Every operation takes the request's current organisation; none (or 0) finds nothing,
// and writes without one are refused. Refusals are ucbase::ValidationError; a missing
// record (also one of another organisation) is orm::kErrRecordNotFound.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/intangible_asset.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::intangibleassetcrud {

// What a user types for one asset; the texts are trimmed by the checks.
struct IntangibleAssetInput {
  std::string order_number;
  std::string description;
  std::string asset_name;
  std::string asset_code;
  decimal::Decimal amount;  // absent: 0
  std::string capitalization_date;
};

struct IntangibleAssetPage {
  std::vector<model::IntangibleAsset> items;
  int64_t total = 0;
};

// The input trimmed and checked in the order users see the messages; the amount rounded
// to two places on success. Throws ValidationError with the first failure.
IntangibleAssetInput normalizeAndValidate(IntangibleAssetInput in);

class IntangibleAssetCrud {
 public:
  explicit IntangibleAssetCrud(sql::DB& db) : db_(db) {}

  // The organisation's assets, filter "keyword" over order number, description, name
  // and code; newest capitalisation first by default.
  IntangibleAssetPage FindIntangibleAssets(const Ctx& ctx, std::optional<uint64_t> org_id,
                                           const ucbase::ListQuery& lq);
  // Every order number of the organisation's projects, one per key (the first spelling
  // met), in byte order.
  std::vector<std::string> ListOrderNumbers(const Ctx& ctx, std::optional<uint64_t> org_id);
  model::IntangibleAsset Find(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);
  model::IntangibleAsset Create(const Ctx& ctx, std::optional<uint64_t> org_id,
                                const IntangibleAssetInput& in);
  model::IntangibleAsset Update(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id,
                                const IntangibleAssetInput& in);
  void Delete(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id);

 private:
  // ValidationError unless a project of the organisation lists the number (by key).
  void assertOrderNumberExists(const Ctx& ctx, sql::Executor& ex, uint64_t org_id,
                               const std::string& number);

  sql::DB& db_;
};

inline IntangibleAssetCrud New(sql::DB& db) { return IntangibleAssetCrud(db); }

}  // namespace tamrel::intangibleassetcrud
