/*
 * Builds SQL text from table descriptors and collected query parts, and runs it through an
 * executor. QueryBase gathers conditions, joins, order and paging; its text methods render them
 * and append the bound values to `args` in the order of their placeholders, and the Run methods
 * send both off. RowMapper carries result columns back into records. The functions at the end
 * write whole records: they check lengths and stamp times before binding any value. Around all
 * this, a slot kept per fiber or thread holds the source location of the outermost call.
 */
#include "platform/orm/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "platform/base/fiber.hpp"

namespace tamrel::orm {

namespace {

thread_local const void* thread_caller = nullptr;

// Where the caller is kept: on a fiber with the fiber, which may wait for a connection on
// one thread and go on on another; off fibers with the thread.
const void*& CallerSlot() {
  if (Fiber* f = Fiber::Current()) return f->Local();
  return thread_caller;
}

}  // namespace

// First calls Take, which calls TakeOptional, and each opens a scope. The inner ones find the slot
// filled and leave it, so the log names the program's line and not one in the mapper. The slot
// keeps a pointer, so `loc` must outlive the scope; the mapper's functions pass their own
// parameter.
CallerScope::CallerScope(const Loc& loc) : owner_(CallerSlot() == nullptr) {
  if (owner_) CallerSlot() = &loc;
}

CallerScope::~CallerScope() {
  // If an inner scope cleared the slot too, later statements of the outer call would have no
  // location.
  if (owner_) CallerSlot() = nullptr;
}

const Loc* CurrentCaller() { return static_cast<const Loc*>(CallerSlot()); }

// `n` counts the conditions that are not empty: "a = ?", "" and "b = ?" give "(a = ? OR b = ?)",
// while a single one stays without parentheses. A term that contains AND needs none of its own,
// since AND binds tighter than OR.
Cond AnyOf(const std::vector<Cond>& conds) {
  Cond out;
  size_t n = 0;
  for (const auto& c : conds) {
    if (c.sql.empty()) continue;
    if (n++ > 0) out.sql += " OR ";
    out.sql += c.sql;
    out.args.insert(out.args.end(), c.args.begin(), c.args.end());
  }
  if (n > 1) out.sql = "(" + out.sql + ")";
  return out;
}

Time Now() {
  // The cast cuts off and does not round: 1.2349 s becomes 1.234 s.
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// An empty alias goes back to the table name. The generated column list and key order follow the
// alias, but the caller's own condition and order texts are used as written and must name it
// themselves.
void QueryBase::SetAlias(std::string alias) {
  alias_ = std::move(alias);
  qualifier_ = alias_.empty() ? table_->name() : alias_;
}

void QueryBase::AddWhere(Cond c, bool negate) {
  // An empty condition leaves no trace, so it does not count as a condition when DeleteSql decides
  // whether to refuse.
  if (c.sql.empty()) return;
  where_.push_back({std::move(c), negate});
}

// Folds everything so far into one part. With a and b collected, adding c gives "((a) AND (b)) OR
// (c)"; a later AddWhere of d then yields "(((a) AND (b)) OR (c)) AND (d)". Without earlier
// conditions it acts as a plain AddWhere.
void QueryBase::AddOr(Cond c) {
  if (c.sql.empty()) return;
  if (where_.empty()) {
    where_.push_back({std::move(c), false});
    return;
  }
  Cond joined;
  AppendWhere(joined.sql, joined.args);
  joined.sql = "(" + joined.sql + ") OR (" + c.sql + ")";
  joined.args.insert(joined.args.end(), c.args.begin(), c.args.end());
  where_.clear();
  where_.push_back({std::move(joined), false});
}

void QueryBase::AddOrder(std::string o) {
  if (!o.empty()) order_.push_back(std::move(o));
}

void QueryBase::AppendWhere(std::string& out, sql::Args& args) const {
  // With several parts each gets parentheses, so that an OR inside one cannot reach into its
  // neighbour: "a OR b" and "c" become "(a OR b) AND (c)". A negated part has them even when
  // alone, as NOT would otherwise take in just its first term.
  const bool wrap = where_.size() > 1;
  for (size_t i = 0; i < where_.size(); ++i) {
    const Part& p = where_[i];
    if (i > 0) out += " AND ";
    if (p.negate) {
      out += "NOT (";
    } else if (wrap) {
      out += "(";
    }
    out += p.cond.sql;
    if (p.negate || wrap) out += ")";
    args.insert(args.end(), p.cond.args.begin(), p.cond.args.end());
  }
}

// Placeholders are matched by position, so arguments must be appended in the order of the text:
// joins, then WHERE, then HAVING. Whoever writes text before FROM, as SelectSql does, must append
// its arguments before calling this.
void QueryBase::AppendFromAndWhere(std::string& out, sql::Args& args) const {
  out += " FROM ";
  out += QuoteIdent(dialect(), table_->name());
  if (!alias_.empty()) {
    out += " ";
    out += QuoteIdent(dialect(), alias_);
  }
  for (const auto& j : joins_) {
    out += " ";
    out += j.sql;
    args.insert(args.end(), j.args.begin(), j.args.end());
  }
  if (!where_.empty()) {
    out += " WHERE ";
    AppendWhere(out, args);
  }
  if (!group_.empty()) {
    out += " GROUP BY ";
    out += group_;
  }
  if (having_) {
    out += " HAVING ";
    out += having_->sql;
    args.insert(args.end(), having_->args.begin(), having_->args.end());
  }
}

std::string QueryBase::ColumnList() const {
  const sql::Dialect d = dialect();
  // The qualifier keeps a column such as id unambiguous when a joined table has one of the same
  // name.
  const std::string q = QuoteIdent(d, qualifier_) + ".";
  std::string out;
  for (const auto& c : table_->columns()) {
    if (!c.Mapped() || !c.InDialect(d)) continue;
    if (!out.empty()) out += ",";
    out += q;
    out += QuoteIdent(d, c.name);
  }
  return out;
}

// A key of several columns gives them all, in key order. Without a primary key the text is empty,
// and AddOrder drops it.
std::string QueryBase::PrimaryKeyOrder() const {
  const sql::Dialect d = dialect();
  std::string out;
  for (const Column* c : table_->PrimaryKey()) {
    if (!out.empty()) out += ",";
    out += QuoteIdent(d, qualifier_) + "." + QuoteIdent(d, c->name);
  }
  return out;
}

std::string QueryBase::SelectSql(sql::Args& args) const {
  std::string out = distinct_ ? "SELECT DISTINCT " : "SELECT ";
  if (select_) {
    out += select_->sql;
    args.insert(args.end(), select_->args.begin(), select_->args.end());
  } else {
    out += ColumnList();
  }
  AppendFromAndWhere(out, args);
  if (!order_.empty()) {
    out += " ORDER BY ";
    for (size_t i = 0; i < order_.size(); ++i) {
      if (i) out += ",";
      out += order_[i];
    }
  }
  const auto kind = dialect().kind();
  // -1 stands for no limit, while 0 is a real one and selects nothing.
  if (limit_ >= 0) {
    out += fmt::format(" LIMIT {}", limit_);
  } else if (offset_ > 0) {
    // SQLite and MySQL know OFFSET only after a LIMIT.
    if (kind == kSqlite) out += " LIMIT -1";
    // This is 2^64 - 1, the largest row count MySQL accepts, so it limits nothing. PostgreSQL
    // takes OFFSET alone and needs no such line.
    if (kind == kMysql) out += " LIMIT 18446744073709551615";
  }
  if (offset_ > 0) out += fmt::format(" OFFSET {}", offset_);
  if (for_update_) out += dialect().ForUpdate();
  return out;
}

std::string QueryBase::CountSql(sql::Args& args) const {
  // COUNT(*) next to GROUP BY would give one row per group, and RunCount reads just the first.
  // Counting the rows of a subquery gives 3 for three groups.
  if (!group_.empty() || distinct_) {
    // Count the groups (or distinct rows) of the same query.
    QueryBase inner = *this;
    // Paging would cut the count down to one page, and order and row locks have no use in a count.
    inner.order_.clear();
    inner.limit_ = -1;
    inner.offset_ = -1;
    inner.for_update_ = false;
    // For groups a constant will do, and the default column list could name columns outside the
    // GROUP BY, which PostgreSQL refuses. With DISTINCT the real columns must stay, because a
    // constant would fold all rows into one.
    if (!inner.select_ && !distinct_) inner.select_ = Cond("1");
    return "SELECT COUNT(*) FROM (" + inner.SelectSql(args) + ") count_rows";
  }
  std::string out = "SELECT COUNT(*)";
  AppendFromAndWhere(out, args);
  return out;
}

// Arguments of the SET list come before those of WHERE, as in the text. Unlike DeleteSql this
// demands no condition: without one, every row of the table is updated.
std::string QueryBase::UpdateSql(const Assignments& set, bool touch_updated_at,
                                 sql::Args& args) const {
  if (!joins_.empty() || !alias_.empty()) throw Error("orm: update with joins or an alias");
  if (set.empty()) throw Error("orm: update of " + table_->name() + " without columns");
  const sql::Dialect d = dialect();
  std::string out = "UPDATE " + QuoteIdent(d, table_->name()) + " SET ";
  bool has_updated_at = false;
  for (size_t i = 0; i < set.size(); ++i) {
    const Column& c = table_->Get(set[i].first);  // unknown names are refused
    if (c.update_time) has_updated_at = true;
    if (i) out += ",";
    out += QuoteIdent(d, c.name);
    out += "=";
    // An expression goes into the text as it is, with its arguments bound: "current_seq + ?" gives
    // current_seq=current_seq + ?, computed by the database, so no earlier read is needed. A plain
    // value is bound to a single placeholder.
    if (const auto* e = std::get_if<Expr>(&set[i].second)) {
      out += e->sql;
      args.insert(args.end(), e->args.begin(), e->args.end());
    } else {
      out += "?";
      args.emplace_back(std::get<sql::Value>(set[i].second));
    }
  }
  // A value the caller assigned to an update-time column wins; adding the column again would set
  // it twice in one statement.
  if (touch_updated_at && !has_updated_at) {
    for (const auto& c : table_->columns()) {
      if (c.update_time && c.InDialect(d)) {
        out += "," + QuoteIdent(d, c.name) + "=?";
        args.emplace_back(sql::Value(Now()));
      }
    }
  }
  if (!where_.empty()) {
    out += " WHERE ";
    AppendWhere(out, args);
  }
  return out;
}

std::string QueryBase::DeleteSql(sql::Args& args) const {
  if (!joins_.empty() || !alias_.empty()) throw Error("orm: delete with joins or an alias");
  // A delete without a condition would empty the table: always a bug of the caller.
  if (where_.empty()) throw Error("orm: delete from " + table_->name() + " without conditions");
  std::string out = "DELETE FROM " + QuoteIdent(dialect(), table_->name()) + " WHERE ";
  AppendWhere(out, args);
  return out;
}

sql::Rows QueryBase::RunSelect() const {
  sql::Args args;
  std::string s = SelectSql(args);
  return ex_->Query(ctx_, s, args);
}

int64_t QueryBase::RunCount() const {
  sql::Args args;
  std::string s = CountSql(args);
  auto row = ex_->QueryRow(ctx_, s, args);
  return row ? row->Int64(0) : 0;
}

ValueTooLong::ValueTooLong(const TableDesc& table, const Column& column, size_t index)
    : Error(kErrValueTooLong, fmt::format("orm: {}.{} holds at most {} characters", table.name(),
                                          column.name, column.MaxChars())),
      table_(&table.name()),
      column_(&column),
      index_(index) {}

// Passes the record's index on, so that the error for a batch tells which record was refused.
void CheckLengths(const TableDesc& t, const void* rec, size_t index) {
  if (const Column* c = FindTooLong(t, rec)) throw ValueTooLong(t, *c, index);
}

int64_t QueryBase::RunUpdate(const Assignments& set, bool touch_updated_at) const {
  for (const auto& [name, value] : set) {
    const auto* v = std::get_if<sql::Value>(&value);
    const Column* c = table_->Find(name);
    // Expressions have no length before they run, and an unknown name is passed over here because
    // UpdateSql refuses it right after.
    if (v == nullptr || c == nullptr || v->type() != sql::Value::Type::kText) continue;
    const int most = c->MaxChars();
    // The byte length is the cheap first test: a text of at most `most` bytes cannot have more
    // characters than that. For a limit of 5, five two-byte letters are 10 bytes, so CharCount
    // runs and finds 5, which fits. A limit of 0 or less means no check.
    if (most > 0 && v->text().size() > static_cast<size_t>(most) &&
        CharCount(v->text()) > static_cast<size_t>(most)) {
      throw ValueTooLong(*table_, *c, 0);
    }
  }
  sql::Args args;
  std::string s = UpdateSql(set, touch_updated_at, args);
  return ex_->Exec(ctx_, s, args).rows_affected;
}

int64_t QueryBase::RunDelete() const {
  sql::Args args;
  std::string s = DeleteSql(args);
  return ex_->Exec(ctx_, s, args).rows_affected;
}

// Names are looked up once per result, so Fill just walks the pairs. The positions belong to this
// column list, and rows given to Fill must have the same one. If two result columns share a name,
// both are written and the later one wins.
RowMapper::RowMapper(const TableDesc& table, const sql::Columns& columns) {
  map_.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column* c = table.Find(columns[i]);
    if (c && c->Mapped()) map_.emplace_back(i, c);
  }
}

void RowMapper::Fill(void* rec, const sql::Row& row) const {
  // Fields without a matching result column keep the value they had in the record.
  for (const auto& [i, c] : map_) FromValue(rec, *c, row.At(i));
}

namespace {

// Fills unset times and leaves given ones, so a record can be inserted with its old creation time.
// For a plain Time the default value, the epoch, counts as unset.
void StampCreate(const TableDesc& t, void* rec, Time now) {
  for (const auto& c : t.columns()) {
    if (!c.create_time && !c.update_time) continue;
    if (c.kind == Kind::kTime) {
      Time& v = Field<Time>(rec, c);
      if (v == Time{}) v = now;
    } else if (c.kind == Kind::kOptTime) {
      auto& v = Field<std::optional<Time>>(rec, c);
      if (!v) v = now;
    }
  }
}

// Overwrites the old value, unlike StampCreate, and leaves creation times alone.
void StampUpdate(const TableDesc& t, void* rec, Time now) {
  for (const auto& c : t.columns()) {
    if (!c.update_time) continue;
    if (c.kind == Kind::kTime) Field<Time>(rec, c) = now;
    if (c.kind == Kind::kOptTime) Field<std::optional<Time>>(rec, c) = now;
  }
}

// The generated key must be a uint64_t field; the value 0 means that the record has no id yet.
uint64_t& IdOf(const Column* id, void* rec) { return Field<uint64_t>(rec, *id); }

// The columns an insert writes: every mapped column of the dialect, without the
// generated id when it is to be generated.
std::vector<const Column*> InsertColumns(const TableDesc& t, sql::Dialect d, bool with_id) {
  std::vector<const Column*> out;
  for (const auto& c : t.columns()) {
    if (!c.Mapped() || !c.InDialect(d)) continue;
    if (c.auto_increment && !with_id) continue;
    out.push_back(&c);
  }
  return out;
}

std::string WherePrimaryKey(const TableDesc& t, sql::Dialect d, const void* rec, sql::Args& args) {
  auto key = t.PrimaryKey();
  // Without this refusal the clause would have no condition after WHERE. Callers append it last,
  // so the key values follow any SET arguments.
  if (key.empty()) throw Error("orm: table " + t.name() + " has no primary key");
  std::string out = " WHERE ";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += " AND ";
    out += QuoteIdent(d, key[i]->name) + "=?";
    args.emplace_back(ToValue(rec, *key[i]));
  }
  return out;
}

}  // namespace

void CreateRecord(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, void* rec) {
  // Checked before stamping, so a refused record is left as it was. The stamps in turn must be set
  // before the values are bound below.
  CheckLengths(t, rec);
  const sql::Dialect d = ex.dialect();
  StampCreate(t, rec, Now());
  const Column* id = t.AutoId();
  const bool generate = id && IdOf(id, rec) == 0;
  auto cols = InsertColumns(t, d, !generate);
  std::string s = "INSERT INTO " + QuoteIdent(d, t.name()) + " (";
  std::string values;
  sql::Args args;
  args.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) {
      s += ",";
      values += ",";
    }
    s += QuoteIdent(d, cols[i]->name);
    values += "?";
    args.emplace_back(ToValue(rec, *cols[i]));
  }
  s += ") VALUES (" + values + ")";
  if (generate) {
    // The id reaches the record when the insert has succeeded; after an error it is still 0.
    IdOf(id, rec) = static_cast<uint64_t>(ex.Insert(ctx, s, args, id->name));
  } else {
    ex.Exec(ctx, s, args);
  }
}

void CreateRecords(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, void* first, size_t count,
                   size_t stride, size_t batch_size) {
  const sql::Dialect d = ex.dialect();
  const Column* id = t.AutoId();
  // One time for the whole call, so records of different batches get equal stamps.
  const Time now = Now();
  auto at = [&](size_t i) { return static_cast<char*>(first) + i * stride; };
  // All checked before the first batch runs, so that a refusal writes nothing here.
  for (size_t i = 0; i < count; ++i) CheckLengths(t, at(i), i);
  // Records that bring their own id and records that get one go in separate batches.
  std::vector<size_t> groups[2];  // [0]: ids to generate, [1]: ids given (or no id)
  for (size_t i = 0; i < count; ++i) groups[id && IdOf(id, at(i)) == 0 ? 0 : 1].push_back(i);
  // Records that need an id are inserted first, whatever their place in the input; within each
  // group the input order is kept. No transaction is opened here, so batches already run may
  // remain when a later one fails.
  for (int pass = 0; pass < 2; ++pass) {
    const bool generate = pass == 0;
    const std::vector<size_t>& which = groups[pass];
    if (which.empty()) continue;
    auto cols = InsertColumns(t, d, !generate);
    // Stay well below the smallest bound-parameter limit of the back ends (32766).
    size_t per = std::max<size_t>(1, batch_size);
    // With 200 columns the cap is 30000 / 200 = 150 rows, below the default batch of 200; with 40
    // columns it is 750 and the batch size decides. The inner max avoids a division by zero, the
    // outer one keeps at least one row per batch.
    per = std::min(per, std::max<size_t>(1, 30000 / std::max<size_t>(1, cols.size())));
    std::string head = "INSERT INTO " + QuoteIdent(d, t.name()) + " (";
    std::string tuple = "(";
    for (size_t c = 0; c < cols.size(); ++c) {
      if (c) {
        head += ",";
        tuple += ",";
      }
      head += QuoteIdent(d, cols[c]->name);
      tuple += "?";
    }
    head += ") VALUES ";
    tuple += ")";
    std::string full_sql;  // the text of a full batch, built once
    for (size_t start = 0; start < which.size(); start += per) {
      const size_t n = std::min(per, which.size() - start);
      std::string text;
      // For 450 rows in batches of 200 the text is built for the first, reused for the second and
      // built anew for the last 50.
      if (n == per && !full_sql.empty()) {
        text = full_sql;
      } else {
        text.reserve(head.size() + n * (tuple.size() + 1));
        text = head;
        for (size_t k = 0; k < n; ++k) {
          if (k) text += ",";
          text += tuple;
        }
        if (n == per) full_sql = text;
      }
      sql::Args args;
      args.reserve(n * cols.size());
      for (size_t k = 0; k < n; ++k) {
        void* rec = at(which[start + k]);
        StampCreate(t, rec, now);
        for (const Column* c : cols) args.emplace_back(ToValue(rec, *c));
      }
      if (!generate) {
        ex.Exec(ctx, text, args);
        continue;
      }
      std::vector<int64_t> ids;
      ids.reserve(n);
      if (d.kind() == kPostgres) {
        // The ids are matched to the records by position, which relies on the rows coming back in
        // the order of VALUES.
        sql::Rows got = ex.Query(ctx, text + d.Returning(id->name), args);
        for (const auto& row : got) ids.push_back(row.Int64(0));
      } else {
        // One multi-row INSERT numbers its rows consecutively; MySQL reports the first
        // id, SQLite the last.
        sql::ExecResult r = ex.Exec(ctx, text, args);
        // For three rows numbered 10 to 12, MySQL reports 10, while SQLite reports 12 and 12 - 3 +
        // 1 gives 10 as well.
        int64_t first_id =
            d.kind() == kMysql ? r.last_insert_id : r.last_insert_id - static_cast<int64_t>(n) + 1;
        for (size_t k = 0; k < n; ++k) ids.push_back(first_id + static_cast<int64_t>(k));
      }
      // A wrong count would put ids on the wrong records, so none is assigned. The INSERT itself
      // has already run at this point.
      if (ids.size() != n) {
        throw Error(fmt::format("orm: batch insert into {} reported {} ids for {} rows", t.name(),
                                ids.size(), n));
      }
      for (size_t k = 0; k < n; ++k) IdOf(id, at(which[start + k])) = static_cast<uint64_t>(ids[k]);
    }
  }
}

void SaveRecord(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, void* rec) {
  const Column* id = t.AutoId();
  if (id && IdOf(id, rec) == 0) {
    CreateRecord(ctx, ex, t, rec);
    return;
  }
  // Comes after the insert branch, as CreateRecord makes this check itself.
  CheckLengths(t, rec);
  const sql::Dialect d = ex.dialect();
  StampUpdate(t, rec, Now());
  std::string s = "UPDATE " + QuoteIdent(d, t.name()) + " SET ";
  sql::Args args;
  bool any = false;
  for (const auto& c : t.columns()) {
    // Key columns are left out because they select the row. All other mapped columns of the
    // dialect are written, so a record loaded by a partial select would overwrite the columns it
    // did not load with whatever its fields hold.
    if (!c.Mapped() || !c.InDialect(d) || c.primary) continue;
    if (any) s += ",";
    any = true;
    s += QuoteIdent(d, c.name) + "=?";
    args.emplace_back(ToValue(rec, c));
  }
  if (!any) return;  // a link table: nothing but its key
  s += WherePrimaryKey(t, d, rec, args);
  ex.Exec(ctx, s, args);
}

// Gives 0 when no row has this key, for example because it was deleted before. A table without a
// primary key is refused by WherePrimaryKey before anything runs.
int64_t DeleteRecord(const Ctx& ctx, sql::Executor& ex, const TableDesc& t, const void* rec) {
  const sql::Dialect d = ex.dialect();
  sql::Args args;
  std::string s = "DELETE FROM " + QuoteIdent(d, t.name()) + WherePrimaryKey(t, d, rec, args);
  return ex.Exec(ctx, s, args).rows_affected;
}

}  // namespace tamrel::orm
