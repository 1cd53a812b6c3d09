/*
 * Looks up the cells of a result row by name or position and converts them to C++ types. A name is
 * first resolved to an index; the typed getters then reach a Convert specialization, which fetches
 * the cell through the bounds-checked At and leaves the conversion to Value. Failures surface as
 * Error, with the column added where a conversion ran.
 */
#include "platform/sql/rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "platform/base/error.hpp"

namespace tamrel::sql {
namespace {

// Folds only A to Z, so bytes outside ASCII must match exactly; the length check keeps b[i] in
// range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Runs a conversion of the cell, naming the column when it fails.
template <typename F>
auto Named(const Row& r, size_t i, F f) {
  try {
    return f(r.At(i));
  } catch (const Error& e) {
    std::string name = i < r.columns().size() ? r.columns()[i] : std::to_string(i);
    throw Error::Wrap(fmt::format("column {}", name), e);
  }
}

}  // namespace

size_t Row::Index(std::string_view name) const {
  if (columns_) {
    const Columns& c = *columns_;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i] == name) return i;
    }
    // A separate second pass lets an exact match win over an earlier folded one: with columns ID
    // and id, "id" gives 1, while "Id" gives 0, the first folded match.
    for (size_t i = 0; i < c.size(); ++i) {
      if (EqualFold(c[i], name)) return i;
    }
  }
  throw Error(fmt::format("sql: result has no column {}", Quote(name)));
}

bool Row::Has(std::string_view name) const {
  if (!columns_) return false;
  for (const auto& c : *columns_) {
    // Folding alone is enough, since an exact match also matches folded.
    if (EqualFold(c, name)) return true;
  }
  return false;
}

const Value& Row::At(size_t i) const {
  if (i >= cells_.size()) {
    throw Error(fmt::format("sql: column index {} out of range ({} columns)", i, cells_.size()));
  }
  return cells_[i];
}

template <>
int64_t Row::Convert<int64_t>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToInt64(); });
}
template <>
uint64_t Row::Convert<uint64_t>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToUint64(); });
}
template <>
int Row::Convert<int>(size_t i) const {
  return Named(*this, i, [](const Value& v) {
    int64_t x = v.ToInt64();
    // Checked before narrowing: 2147483648 passes ToInt64 but would not survive the cast.
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
      throw Error(fmt::format("sql: {} does not fit a 32-bit integer", x));
    }
    return static_cast<int>(x);
  });
}
template <>
double Row::Convert<double>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToDouble(); });
}
template <>
bool Row::Convert<bool>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToBool(); });
}
template <>
std::string Row::Convert<std::string>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToText(); });
}
template <>
Blob Row::Convert<Blob>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToBlob(); });
}
template <>
Time Row::Convert<Time>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToTime(); });
}
template <>
Date Row::Convert<Date>(size_t i) const {
  return Named(*this, i, [](const Value& v) { return v.ToDate(); });
}
template <>
Value Row::Convert<Value>(size_t i) const {
  // Nothing is converted, so NULL comes back as a null Value instead of throwing.
  return At(i);
}

}  // namespace tamrel::sql
