#include "internal/usecase/ucbase/batches.hpp"

#include <iterator>

#include "platform/base/error.hpp"

namespace tamrel::ucbase {

std::string KeyOrder(const std::vector<KeyColumn>& keys) {
  std::string out;
  for (const KeyColumn& k : keys) {
    if (!out.empty()) out += ", ";
    out += k.column + (k.desc ? " desc" : " asc");
  }
  return out;
}

orm::Cond AfterKey(const std::vector<KeyColumn>& keys, const sql::Args& last) {
  if (keys.empty() || keys.size() != last.size()) {
    throw Error("AfterKey: " + std::to_string(keys.size()) + " keys but " +
                std::to_string(last.size()) + " values");
  }
  // Built from the last key outwards: "kn > ?", then "k(n-1) >= ? AND (k(n-1) > ? OR (...))".
  const KeyColumn& end = keys.back();
  std::string sql = end.column + (end.desc ? " < ?" : " > ?");
  sql::Args args{last.back()};
  for (size_t i = keys.size() - 1; i-- > 0;) {
    const KeyColumn& k = keys[i];
    sql = k.column + (k.desc ? " <= ?" : " >= ?") + " AND (" + k.column +
          (k.desc ? " < ?" : " > ?") + " OR (" + sql + "))";
    sql::Args outer{last[i], last[i]};
    outer.insert(outer.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
    args = std::move(outer);
  }
  return orm::Cond("(" + sql + ")", std::move(args));
}

}  // namespace tamrel::ucbase
