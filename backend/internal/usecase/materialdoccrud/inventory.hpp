#pragma once
// The project inventory (库存): per stock subject and material, what came in and went out
// through the project's effective material documents. Computed on every request.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::inventory {

struct InventoryRow {
  std::string subject;  // 原材料 or 库存商品
  std::string material_code, material_name, unit;
  decimal::Decimal issued_qty;
  int64_t used_qty = 0;  // never counted
  decimal::Decimal balance_qty;
};
void WriteJSON(json::Writer& w, const InventoryRow& r);

class UseCase {
 public:
  explicit UseCase(sql::DB& db) : db_(db) {}
  // Rows of 原材料 before those of 库存商品, each subject's rows by material code (as
  // bytes, trimmed), the rows without a code after them by name; empty (never null) when
  // nothing. The grouped queries answer in no order of their own, so the order is made
  // here, the same on every database.
  std::vector<InventoryRow> FindInventory(const Ctx& ctx, uint64_t project_id);

 private:
  sql::DB& db_;
};

inline UseCase New(sql::DB& db) { return UseCase(db); }

}  // namespace tamrel::inventory
