// The descriptor of the intangible-asset register.
#include "internal/model/intangible_asset.hpp"

namespace tamrel::model {

// Maps the register to its table through a descriptor built on first use and shared afterwards.
// The index names set on org_id return on asset_code and capitalization_date, giving two composite
// indexes that both include the organisation. Neither is unique, so the table accepts the same
// asset code twice. Precision (18, 2) leaves sixteen digits before the point, and ten characters
// exactly fit a YYYY-MM-DD date.
const orm::Table<IntangibleAsset>& IntangibleAsset::Schema() {
  // clang-format off
  static const auto t = orm::Table<IntangibleAsset>("intangible_assets")
                            .Id(&IntangibleAsset::id)
                            .Col("org_id", &IntangibleAsset::org_id)
                            .Index("idx_intangible_assets_org_date")
                            .Index("idx_intangible_assets_org_asset_code")
                            .Col("order_number", &IntangibleAsset::order_number).Size(255)
                            .Col("description", &IntangibleAsset::description).Size(500)
                            .Col("asset_name", &IntangibleAsset::asset_name).Size(255)
                            .Col("asset_code", &IntangibleAsset::asset_code).Size(128)
                            .Index("idx_intangible_assets_org_asset_code")
                            .Col("amount", &IntangibleAsset::amount).Precision(18, 2)
                            .Col("capitalization_date", &IntangibleAsset::capitalization_date).Size(10)
                            .Index("idx_intangible_assets_org_date")
                            .Timestamps(&IntangibleAsset::created_at, &IntangibleAsset::updated_at);
  // clang-format on
  return t;
}

}  // namespace tamrel::model
