#pragma once
// The query builder over record descriptors. Conditions are SQL text with "?"
// placeholders and bound arguments (a list argument expands "IN ?"); table and column
// names come from descriptors and are quoted; order, group and select texts are the
// program's own constants, never request text.
//
//   std::vector<User> page = orm::From<User>(ctx, db)
//       .Where("status = ?", "enabled")
//       .Where(orm::AnyOf({{"LOWER(name) LIKE ?", {kw}}, {"LOWER(code) LIKE ?", {kw}}}))
//       .Order("created_at desc").Offset(20).Limit(10).Find();
//   int64_t total = orm::From<User>(ctx, db).Where("status = ?", "enabled").Count();
//   orm::Create(ctx, tx, user);
//
// Records name their descriptor through a static member `Schema()` that returns the
// orm::Table<T> of the type.
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::orm {

// A lookup of one record that found none (First, Take, Reload).
inline const ErrorKind kErrRecordNotFound{"record not found"};

// A text longer than its column holds (Column::MaxChars), found before the statement
// runs, so that every back end refuses it alike (MySQL would refuse it itself, SQLite
// and PostgreSQL's text columns would keep it).
inline const ErrorKind kErrValueTooLong{"value too long for its column"};

class ValueTooLong : public Error {
 public:
  // `index`: the record's place among the records of one write (0 for a single one).
  ValueTooLong(const TableDesc& table, const Column& column, size_t index);
  std::shared_ptr<const Error> Clone() const override {
    return std::make_shared<const ValueTooLong>(*this);
  }
  const std::string& table() const { return *table_; }
  const Column& column() const { return *column_; }
  size_t index() const { return index_; }

 private:
  const std::string* table_;  // of a descriptor, which lives as long as the program
  const Column* column_;
  size_t index_;
};

// Throws ValueTooLong for the first text of the record longer than its column holds.
void CheckLengths(const TableDesc& t, const void* rec, size_t index = 0);

using Loc = std::source_location;

// The source location of the code that called into the mapper, for the statement log
// ("line"). The outermost mapper call of a thread sets it; statements run outside the
// mapper have none.
class CallerScope {
 public:
  explicit CallerScope(const Loc& loc);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  bool owner_;
};
// The location set by the current thread's outermost mapper call, or null.
const Loc* CurrentCaller();

// A condition: SQL text and its arguments.
struct Cond {
  std::string sql;
  sql::Args args;
  Cond() = default;
  Cond(std::string s, sql::Args a = {}) : sql(std::move(s)), args(std::move(a)) {}
  Cond(const char* s, sql::Args a = {}) : sql(s), args(std::move(a)) {}
};

// One parenthesised OR group of the conditions; empty conditions are left out, and an
// empty list gives an empty condition (which Where ignores).
Cond AnyOf(const std::vector<Cond>& conds);

// A value for Updates that is an SQL expression: "current_seq + ?" with its arguments.
struct Expr {
  std::string sql;
  sql::Args args;
};

using UpdateValue = std::variant<sql::Value, Expr>;
using Assignments = std::vector<std::pair<std::string, UpdateValue>>;

// The current time as the mapper stores it: whole milliseconds (MySQL's datetime(3)
// keeps no more), so a record written and read back compares equal.
Time Now();

// The untyped part of a query; Query<T> adds the record type.
class QueryBase {
 public:
  QueryBase(const Ctx& ctx, sql::Executor& ex, const TableDesc& table)
      : ctx_(ctx), ex_(&ex), table_(&table), qualifier_(table.name()) {}

  const TableDesc& table() const { return *table_; }
  sql::Dialect dialect() const { return ex_->dialect(); }
  const Ctx& ctx() const { return ctx_; }
  sql::Executor& executor() const { return *ex_; }

  // Renames the table in this query: FROM `table` alias; columns are qualified by it.
  void SetAlias(std::string alias);
  void AddWhere(Cond c, bool negate);
  void AddOr(Cond c);
  void AddJoin(Cond c) { joins_.push_back(std::move(c)); }
  void SetSelect(Cond c) { select_ = std::move(c); }
  void SetGroup(std::string g) { group_ = std::move(g); }
  void SetHaving(Cond c) { having_ = std::move(c); }
  void AddOrder(std::string o);
  void SetLimit(int64_t n) { limit_ = n; }
  void SetOffset(int64_t n) { offset_ = n; }
  void SetForUpdate() { for_update_ = true; }
  void SetDistinct() { distinct_ = true; }
  bool HasConditions() const { return !where_.empty(); }

  // Statement texts (with "?" placeholders) and their arguments.
  std::string SelectSql(sql::Args& args) const;
  std::string CountSql(sql::Args& args) const;
  std::string UpdateSql(const Assignments& set, bool touch_updated_at, sql::Args& args) const;
  std::string DeleteSql(sql::Args& args) const;

  // Runs the select and gives the rows.
  sql::Rows RunSelect() const;
  int64_t RunCount() const;
  int64_t RunUpdate(const Assignments& set, bool touch_updated_at) const;
  int64_t RunDelete() const;

  // The order by primary key (First).
  std::string PrimaryKeyOrder() const;
  // The default select list: every mapped column of the dialect, qualified.
  std::string ColumnList() const;

 protected:
  void AppendFromAndWhere(std::string& out, sql::Args& args) const;
  void AppendWhere(std::string& out, sql::Args& args) const;

  Ctx ctx_;  // a copy: a query may outlive the expression that made it
  sql::Executor* ex_;
  const TableDesc* table_;
  std::string qualifier_;
  std::string alias_;
  struct Part {
    Cond cond;
    bool negate = false;
  };
  std::vector<Part> where_;
  std::vector<Cond> joins_;
  std::optional<Cond> select_;
  std::string group_;
  std::optional<Cond> having_;
  std::vector<std::string> order_;
  int64_t limit_ = -1;
  int64_t offset_ = -1;
  bool for_update_ = false;
  bool distinct_ = false;
};

// Maps the columns of a result onto the mapped columns of a descriptor by name; result
// columns the descriptor lacks are skipped.
class RowMapper {
 public:
  RowMapper(const TableDesc& table, const sql::Columns& columns);
  void Fill(void* rec, const sql::Row& row) const;

 private:
  std::vector<std::pair<size_t, const Column*>> map_;
};

template <typename... A>
sql::Args MakeArgs(A&&... a) {
  sql::Args args;
  args.reserve(sizeof...(A));
  (args.emplace_back(std::forward<A>(a)), ...);
  return args;
}

template <typename T>
class Query : public QueryBase {
 public:
  Query(const Ctx& ctx, sql::Executor& ex) : QueryBase(ctx, ex, T::Schema()) {}

  template <typename... A>
  Query& Where(std::string sql, A&&... a) {
    AddWhere(Cond(std::move(sql), MakeArgs(std::forward<A>(a)...)), false);
    return *this;
  }
  Query& Where(Cond c) {
    AddWhere(std::move(c), false);
    return *this;
  }
  // OR with everything added before: (earlier conditions) OR (this one).
  template <typename... A>
  Query& Or(std::string sql, A&&... a) {
    AddOr(Cond(std::move(sql), MakeArgs(std::forward<A>(a)...)));
    return *this;
  }
  template <typename... A>
  Query& Not(std::string sql, A&&... a) {
    AddWhere(Cond(std::move(sql), MakeArgs(std::forward<A>(a)...)), true);
    return *this;
  }
  Query& Not(Cond c) {
    AddWhere(std::move(c), true);
    return *this;
  }
  template <typename... A>
  Query& Joins(std::string sql, A&&... a) {
    AddJoin(Cond(std::move(sql), MakeArgs(std::forward<A>(a)...)));
    return *this;
  }
  // The select list, with aliases as needed ("users.*, o.name AS org_name").
  template <typename... A>
  Query& Select(std::string sql, A&&... a) {
    SetSelect(Cond(std::move(sql), MakeArgs(std::forward<A>(a)...)));
    return *this;
  }
  Query& As(std::string alias) {
    SetAlias(std::move(alias));
    return *this;
  }
  Query& Distinct() {
    SetDistinct();
    return *this;
  }
  Query& Group(std::string g) {
    SetGroup(std::move(g));
    return *this;
  }
  template <typename... A>
  Query& Having(std::string sql, A&&... a) {
    SetHaving(Cond(std::move(sql), MakeArgs(std::forward<A>(a)...)));
    return *this;
  }
  Query& Order(std::string o) {
    AddOrder(std::move(o));
    return *this;
  }
  Query& Limit(int64_t n) {
    SetLimit(n);
    return *this;
  }
  Query& Offset(int64_t n) {
    SetOffset(n);
    return *this;
  }
  // Locks the selected rows until the transaction ends (nothing on SQLite).
  Query& ForUpdate() {
    SetForUpdate();
    return *this;
  }

  std::vector<T> Find(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    std::vector<T> out;
    Scan(out);
    return out;
  }
  // Fills `out` with rows of any described type R (a projection of a join, say).
  template <typename R>
  void Scan(std::vector<R>& out, Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    sql::Rows rows = RunSelect();
    RowMapper m(R::Schema(), rows.columns());
    out.clear();
    out.reserve(rows.size());
    for (const auto& row : rows) {
      out.emplace_back();
      m.Fill(&out.back(), row);
    }
  }
  // The first record ordered by primary key (after any order given); throws
  // kErrRecordNotFound when there is none.
  T First(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    Query q = *this;
    q.AddOrder(PrimaryKeyOrder());
    return q.Take();
  }
  // Any one matching record, without an added order.
  T Take(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    if (auto r = TakeOptional()) return std::move(*r);
    throw Error(kErrRecordNotFound);
  }
  std::optional<T> TakeOptional(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    Query q = *this;
    q.SetLimit(1);
    sql::Rows rows = q.RunSelect();
    if (rows.empty()) return std::nullopt;
    T rec{};
    RowMapper(T::Schema(), rows.columns()).Fill(&rec, rows[0]);
    return rec;
  }
  std::optional<T> FirstOptional(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    Query q = *this;
    q.AddOrder(PrimaryKeyOrder());
    return q.TakeOptional();
  }
  // COUNT(*) over the same conditions (and joins and groups), without order and paging.
  int64_t Count(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    return RunCount();
  }
  bool Exists(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    Query q = *this;
    q.SetSelect(Cond("1"));
    q.SetLimit(1);
    return !q.RunSelect().empty();
  }
  // One column (or expression) of every matching row.
  template <typename V>
  std::vector<V> Pluck(std::string column, Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    Query q = *this;
    q.SetSelect(Cond(std::move(column)));
    sql::Rows rows = q.RunSelect();
    std::vector<V> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row.template Get<V>(0));
    return out;
  }
  // Sets the named columns of every matching row; `updated_at` is refreshed too unless
  // it is set explicitly or `touch_updated_at` is false. Gives the rows affected.
  int64_t Updates(const Assignments& set, bool touch_updated_at = true,
                  Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    return RunUpdate(set, touch_updated_at);
  }
  // Deletes the matching rows; refuses to run without a condition.
  int64_t Delete(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    return RunDelete();
  }
  // As Delete, for a delete of records its caller found: when the statement removes no
  // row, they were gone before it ran (a delete of the same records committed first) and
  // kErrRecordNotFound is thrown, so that only one of two deletes of a record succeeds.
  // Deciding by the rows removed holds on every back end: a transaction's earlier read
  // may still have seen the records.
  int64_t DeleteOrNotFound(Loc loc = Loc::current()) const {
    CallerScope scope(loc);
    const int64_t n = RunDelete();
    if (n == 0) throw Error(kErrRecordNotFound);
    return n;
  }
};

template <typename T>
Query<T> From(const Ctx& ctx, sql::Executor& ex) {
  return Query<T>(ctx, ex);
}

// --- single records (untyped cores, then the typed shorthands) ---

// Inserts the record; sets unset time stamps and the generated id.
void CreateRecord(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, void* rec);
// Inserts the records with one multi-row INSERT per `batch_size` rows.
void CreateRecords(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, void* first, size_t count,
                   size_t stride, size_t batch_size);
// Writes every column of the record by its primary key (updated_at refreshed); a
// record whose generated id is still 0 is inserted instead.
void SaveRecord(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, void* rec);
// Deletes the record by its primary key; gives the rows affected.
int64_t DeleteRecord(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, const void* rec);

template <typename T>
void Create(const Ctx& ctx, sql::Executor& ex, T& rec, Loc loc = Loc::current()) {
  CallerScope scope(loc);
  CreateRecord(ctx, ex, T::Schema(), &rec);
}
template <typename T>
void CreateBatch(const Ctx& ctx, sql::Executor& ex, std::vector<T>& recs, size_t batch_size = 200,
                 Loc loc = Loc::current()) {
  CallerScope scope(loc);
  if (recs.empty()) return;
  CreateRecords(ctx, ex, T::Schema(), recs.data(), recs.size(), sizeof(T), batch_size);
}
template <typename T>
void Save(const Ctx& ctx, sql::Executor& ex, T& rec, Loc loc = Loc::current()) {
  CallerScope scope(loc);
  SaveRecord(ctx, ex, T::Schema(), &rec);
}
template <typename T>
int64_t Delete(const Ctx& ctx, sql::Executor& ex, const T& rec, Loc loc = Loc::current()) {
  CallerScope scope(loc);
  return DeleteRecord(ctx, ex, T::Schema(), &rec);
}

}  // namespace tamrel::orm
