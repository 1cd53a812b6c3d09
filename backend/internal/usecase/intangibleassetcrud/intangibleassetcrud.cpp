/*
 * Keeps an organisation's intangible assets and offers the order numbers they may refer to. Every
 * public operation first passes its organisation through orgOf; without one, the lists come back
 * empty, create reports the missing organisation and the rest report a missing record. Queries on
 * assets filter by organisation, so another organisation's asset looks the same as one that does
 * not exist. Saves go through normalizeAndValidate and then assertOrderNumberExists, the latter
 * inside the transaction that writes the asset.
 */
#include "internal/usecase/intangibleassetcrud/intangibleassetcrud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/model/project.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/utils/loose_date.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::intangibleassetcrud {

using model::IntangibleAsset;
using ucbase::ValidationError;

namespace {

// These limits count characters through RuneCount, not bytes, and the refusal messages quote them,
// so a changed limit changes its message too.
constexpr size_t kMaxAssetName = 255;
constexpr size_t kMaxAssetCode = 128;
constexpr size_t kMaxOrderNumber = 255;
constexpr size_t kMaxDescription = 500;

// The id settles ties between assets of the same date; without it, rows could repeat or go missing
// between pages.
constexpr std::string_view kDefaultOrder = "capitalization_date desc, id desc";

// An id of 0 counts as no organisation, so callers need to test only for an empty optional.
std::optional<uint64_t> orgOf(std::optional<uint64_t> org_id) {
  if (org_id && *org_id == 0) return std::nullopt;
  return org_id;
}

// Turns the parser's Error into false so that the caller can throw its own message; other
// exception types pass through.
bool isCalendarDate(std::string_view text) {
  try {
    utils::ParseDate(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The order-number texts of every project of the organisation, whatever its status.
std::vector<std::string> projectOrderNumbers(const Ctx& ctx, sql::Executor& ex, uint64_t org_id) {
  // One project's text can hold several numbers, which is why both callers split it. Projects
  // without any are left out here.
  return orm::From<model::Project>(ctx, ex)
      .Where("org_id = ? AND order_numbers <> ''", org_id)
      .Pluck<std::string>("order_numbers");
}

// Copies just the editable fields. The id and organisation stay as they are, so an update cannot
// move an asset elsewhere.
void applyInput(IntangibleAsset& a, const IntangibleAssetInput& in) {
  a.order_number = in.order_number;
  a.description = in.description;
  a.asset_name = in.asset_name;
  a.asset_code = in.asset_code;
  a.amount = in.amount;
  a.capitalization_date = in.capitalization_date;
}

}  // namespace

// Trimming comes first, so a field of blanks counts as empty and lengths are measured without the
// padding. The first failed check is thrown, which makes the order decide what the user sees.
IntangibleAssetInput normalizeAndValidate(IntangibleAssetInput in) {
  in.order_number = trimmed(in.order_number);
  in.description = trimmed(in.description);
  in.asset_name = trimmed(in.asset_name);
  in.asset_code = trimmed(in.asset_code);
  in.capitalization_date = trimmed(in.capitalization_date);
  if (in.order_number.empty()) throw ValidationError("订单号不能为空");
  if (in.asset_name.empty()) throw ValidationError("资产名称不能为空");
  if (utils::RuneCount(in.asset_name) > kMaxAssetName) {
    throw ValidationError(fmt::format("资产名称不能超过 {} 个字符", kMaxAssetName));
  }
  if (in.asset_code.empty()) throw ValidationError("资产编号不能为空");
  if (utils::RuneCount(in.asset_code) > kMaxAssetCode) {
    throw ValidationError(fmt::format("资产编号不能超过 {} 个字符", kMaxAssetCode));
  }
  // Checked before rounding, so -0.001 is refused and does not slip through as zero.
  if (in.amount.Sign() < 0) throw ValidationError("无形资产金额不能为负数");
  if (in.capitalization_date.empty()) throw ValidationError("资本化日期不能为空");
  if (!isCalendarDate(in.capitalization_date)) {
    throw ValidationError("资本化日期格式应为 YYYY-MM-DD");
  }
  if (utils::RuneCount(in.order_number) > kMaxOrderNumber) {
    throw ValidationError(fmt::format("订单号不能超过 {} 个字符", kMaxOrderNumber));
  }
  if (utils::RuneCount(in.description) > kMaxDescription) {
    throw ValidationError(fmt::format("描述不能超过 {} 个字符", kMaxDescription));
  }
  // Amounts are kept to two decimals: 12.344 becomes 12.34.
  in.amount = in.amount.Round(2);
  return in;
}

// Compares keys on both sides, so spellings with the same key match, while the message quotes the
// number as entered. The executor is passed in so that the check reads within the caller's
// transaction.
void IntangibleAssetCrud::assertOrderNumberExists(const Ctx& ctx, sql::Executor& ex,
                                                  uint64_t org_id, const std::string& number) {
  const std::string key = ucbase::OrderNumberKey(number);
  for (const std::string& text : projectOrderNumbers(ctx, ex, org_id)) {
    for (const std::string& n : ucbase::SplitOrderNumbers(text)) {
      if (ucbase::OrderNumberKey(n) == key) return;
    }
  }
  throw ValidationError(fmt::format(
      "订单号[{}]不在立项申请表中，请先在项目立项申请表里填写该订单号", number));
}

IntangibleAssetPage IntangibleAssetCrud::FindIntangibleAssets(const Ctx& ctx,
                                                              std::optional<uint64_t> org_id,
                                                              const ucbase::ListQuery& lq) {
  IntangibleAssetPage page;
  org_id = orgOf(org_id);
  if (!org_id) return page;
  auto q = orm::From<IntangibleAsset>(ctx, db_).Where("org_id = ?", *org_id);
  ucbase::ApplyKeywordLike(q, lq.filters, {"order_number", "description", "asset_name", "asset_code"});
  // Fills page.items with the requested page and returns the total; the default order is handed
  // over for queries that bring none.
  page.total = ucbase::Paginate(q, lq, kDefaultOrder, page.items);
  return page;
}

std::vector<std::string> IntangibleAssetCrud::ListOrderNumbers(const Ctx& ctx,
                                                               std::optional<uint64_t> org_id) {
  std::vector<std::string> out;
  org_id = orgOf(org_id);
  if (!org_id) return out;
  std::set<std::string> keys;
  for (const std::string& text : projectOrderNumbers(ctx, db_, *org_id)) {
    for (std::string& n : ucbase::SplitOrderNumbers(text)) {
      // The key decides what is a duplicate, and the first spelling met is the one listed. It is
      // computed before the text is moved out.
      if (keys.insert(ucbase::OrderNumberKey(n)).second) out.push_back(std::move(n));
    }
  }
  // Sorts by the text itself, since the query asks for no order and the result would otherwise
  // follow the rows as they arrive.
  std::stable_sort(out.begin(), out.end());
  return out;
}

IntangibleAsset IntangibleAssetCrud::Find(const Ctx& ctx, std::optional<uint64_t> org_id,
                                          uint64_t id) {
  org_id = orgOf(org_id);
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // Filtering by both values keeps a guessed id of another organisation from returning its asset.
  return orm::From<IntangibleAsset>(ctx, db_).Where("id = ? AND org_id = ?", id, *org_id).First();
}

IntangibleAsset IntangibleAssetCrud::Create(const Ctx& ctx, std::optional<uint64_t> org_id,
                                            const IntangibleAssetInput& raw) {
  org_id = orgOf(org_id);
  if (!org_id) throw ValidationError("缺少组织信息");
  // Validation needs no database, so bad input is refused before a transaction is opened.
  IntangibleAssetInput in = normalizeAndValidate(raw);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    assertOrderNumberExists(ctx, tx, *org_id, in.order_number);
    IntangibleAsset a;
    // The owner comes from the caller's argument; the input has no say in it.
    a.org_id = org_id;
    applyInput(a, in);
    orm::Create(ctx, tx, a);
    return a;
  });
}

IntangibleAsset IntangibleAssetCrud::Update(const Ctx& ctx, std::optional<uint64_t> org_id,
                                            uint64_t id, const IntangibleAssetInput& raw) {
  org_id = orgOf(org_id);
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Reads and locks the row before anything else, so concurrent updates of one asset take turns
    // where the database supports row locks.
    IntangibleAsset a = orm::From<IntangibleAsset>(ctx, tx)
                            .Where("id = ? AND org_id = ?", id, *org_id)
                            .ForUpdate()
                            .First();
    // Runs after the read, unlike in Create, so a missing asset is reported even when the input is
    // invalid as well.
    IntangibleAssetInput in = normalizeAndValidate(raw);
    assertOrderNumberExists(ctx, tx, *org_id, in.order_number);
    applyInput(a, in);
    orm::Save(ctx, tx, a);
    return a;
  });
}

void IntangibleAssetCrud::Delete(const Ctx& ctx, std::optional<uint64_t> org_id, uint64_t id) {
  org_id = orgOf(org_id);
  if (!org_id) throw Error(orm::kErrRecordNotFound);
  // Deletes in one statement without reading first; a count of 0 covers both an unknown id and
  // another organisation's asset.
  int64_t n = orm::From<IntangibleAsset>(ctx, db_).Where("org_id = ? AND id = ?", *org_id, id).Delete();
  if (n == 0) throw Error(orm::kErrRecordNotFound);
}

}  // namespace tamrel::intangibleassetcrud
