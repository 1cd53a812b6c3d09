#pragma once
// Result rows, read whole into memory. Cells keep the type the driver reported (an
// integer, a text, a time, ...); the getters convert where that is lossless, so a
// PostgreSQL NUMERIC read as text or a SQLite integer read as bool both work.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.hpp"

namespace tamrel::sql {

using Columns = std::vector<std::string>;

namespace internal {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
  using type = T;
};
}  // namespace internal

class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const Columns> columns, std::vector<Value> cells)
      : columns_(std::move(columns)), cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  const Columns& columns() const { return *columns_; }
  // The index of the column `name` (exact match first, then ignoring ASCII case), or
  // throws tamrel::Error when the row has no such column.
  size_t Index(std::string_view name) const;
  bool Has(std::string_view name) const;

  const Value& At(size_t i) const;
  const Value& At(std::string_view name) const { return At(Index(name)); }
  bool IsNull(size_t i) const { return At(i).IsNull(); }
  bool IsNull(std::string_view name) const { return At(name).IsNull(); }

  // Get<T> for T in int64_t, uint64_t, int, double, bool, std::string, Blob, Time, Date,
  // or std::optional of one of them (NULL gives nullopt). NULL in a plain T, or a value
  // that does not convert, throws tamrel::Error naming the column.
  template <typename T>
  T Get(size_t i) const {
    if constexpr (internal::IsOptional<T>::value) {
      if (At(i).IsNull()) return std::nullopt;
      return Get<typename internal::IsOptional<T>::type>(i);
    } else {
      return Convert<T>(i);
    }
  }
  template <typename T>
  T Get(std::string_view name) const {
    return Get<T>(Index(name));
  }

  int64_t Int64(size_t i) const { return Get<int64_t>(i); }
  int64_t Int64(std::string_view c) const { return Get<int64_t>(c); }
  uint64_t Uint64(size_t i) const { return Get<uint64_t>(i); }
  uint64_t Uint64(std::string_view c) const { return Get<uint64_t>(c); }
  double Double(size_t i) const { return Get<double>(i); }
  double Double(std::string_view c) const { return Get<double>(c); }
  bool Bool(size_t i) const { return Get<bool>(i); }
  bool Bool(std::string_view c) const { return Get<bool>(c); }
  std::string Text(size_t i) const { return Get<std::string>(i); }
  std::string Text(std::string_view c) const { return Get<std::string>(c); }

 private:
  template <typename T>
  T Convert(size_t i) const;

  std::shared_ptr<const Columns> columns_;
  std::vector<Value> cells_;
};

template <> int64_t Row::Convert<int64_t>(size_t i) const;
template <> uint64_t Row::Convert<uint64_t>(size_t i) const;
template <> int Row::Convert<int>(size_t i) const;
template <> double Row::Convert<double>(size_t i) const;
template <> bool Row::Convert<bool>(size_t i) const;
template <> std::string Row::Convert<std::string>(size_t i) const;
template <> Blob Row::Convert<Blob>(size_t i) const;
template <> Time Row::Convert<Time>(size_t i) const;
template <> Date Row::Convert<Date>(size_t i) const;
template <> Value Row::Convert<Value>(size_t i) const;

class Rows {
 public:
  Rows() : columns_(std::make_shared<Columns>()) {}
  explicit Rows(Columns columns) : columns_(std::make_shared<Columns>(std::move(columns))) {}

  const Columns& columns() const { return *columns_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

  // For drivers: appends one row; `cells` holds one value per column.
  void Add(std::vector<Value> cells) { rows_.emplace_back(columns_, std::move(cells)); }

 private:
  std::shared_ptr<const Columns> columns_;
  std::vector<Row> rows_;
};

}  // namespace tamrel::sql
