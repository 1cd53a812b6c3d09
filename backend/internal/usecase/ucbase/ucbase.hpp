#pragma once
// The toolkit every list and every create step of the use cases stands on: paging and
// text filters over a mapper query, the load-change-save of one record, account-code
// prefix conditions, record codes of the form PREFIX-YYYY-NN with the retry on clashes,
// and the validation error with which use cases reject user input.
//
//   auto q = orm::From<model::User>(ctx, db);
//   ucbase::ApplyLike(q, lq.filters, {"name", "account"});
//   ucbase::ApplyKeywordLike(q, lq.filters, {"name", "account", "code"});
//   std::vector<model::User> page;
//   int64_t total = ucbase::Paginate(q, lq, "created_at desc", page);
//
//   ucbase::RetryOnDuplicate([&] {
//     db.Transaction(ctx, [&](sql::Tx& tx) {
//       user.code = ucbase::NextCode<model::User>(ctx, tx, "USR", std::nullopt);
//       orm::Create(ctx, tx, user);
//     });
//   });
//
// Nothing here keeps state or opens a connection: every function works on the caller's
// query or executor (a transaction when there is one). Order texts and column names are
// the program's own constants and whitelists; request values only ever reach the
// database as bound arguments.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/usecase/ucbase/validation.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/orm/query.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::ucbase {

// ---------------------------------------------------------------------------------------
// Lists

inline constexpr int64_t kDefaultPageSize = 10;
inline constexpr int64_t kMaxPageSize = 200;

// Filter key to the value the request gave (untrimmed); only allowed, non-empty keys.
using Filters = std::map<std::string, std::string>;

// The paging, sorting and filter parameters of one list request.
struct ListQuery {
  int64_t page = 0;       // 1-based as requested; 0 or less counts as 1
  int64_t page_size = 0;  // as requested; 0 or less counts as 10, above 200 as 200
  Filters filters;
  // A ready order clause built from the list's whitelist; empty: the list's default.
  std::string order;
  bool all = false;  // no paging: every matching row
  // All projects of the organisation rather than the granted ones (project lists only).
  bool project_scope_all = false;

  // The effective page size.
  int64_t Limit() const;
  // Rows before the effective page: Limit() * (page - 1), page 0 or less counting as 1.
  int64_t Offset() const;
};

// The order text `order` ended by the list's own id, so that rows equal in every key
// (50 projects created in one second) keep one order from page to page instead of
// whatever the database hands out, and no row is shown twice or never. `id_column` is
// the qualified id of the list's table; it is added in the direction of the order's
// first key ("created_at desc" gives "created_at desc, projects.id desc"), unless the
// order already ends with an id ("code desc, projects.id asc" stays as it is). An
// empty order gives the id ascending.
std::string WithIdTieBreak(std::string_view order, std::string_view id_column);

// Orders the query by `order` ended by the id of its table (WithIdTieBreak).
template <typename T>
orm::Query<T>& OrderWithIdTieBreak(orm::Query<T>& q, std::string_view order) {
  return q.Order(WithIdTieBreak(order, q.PrimaryKeyOrder()));
}

// Counts the rows of the narrowed query `q` and fills `out` with one page of them in
// the order `lq.order`, or `default_order` when that is empty, ended by the id of the
// query's table as tie-break (WithIdTieBreak); gives the total. With `lq.all` every
// matching row comes back and the total is their number (no count query). `out` may
// be a projection type R of the query (rows of a join).
template <typename T, typename R>
int64_t Paginate(const orm::Query<T>& q, const ListQuery& lq, std::string_view default_order,
                 std::vector<R>& out) {
  orm::Query<T> page = q;
  OrderWithIdTieBreak(page, lq.order.empty() ? default_order : std::string_view(lq.order));
  if (lq.all) {
    page.Scan(out);
    return static_cast<int64_t>(out.size());
  }
  const int64_t total = q.Count();
  page.Offset(lq.Offset()).Limit(lq.Limit());
  page.Scan(out);
  return total;
}

// In one transaction: loads the T whose id is `id` (throws orm::kErrRecordNotFound when
// there is none), calls `mutate(record)`, saves every column back (updated_at
// refreshed) and gives the record as saved. Anything `mutate` throws rolls back and
// propagates unchanged. The row is locked while it changes (not needed on SQLite, whose
// one connection serialises the transactions), so concurrent changes of one record run
// one after the other instead of overwriting each other.
template <typename T, typename F>
T MutateByID(const Ctx& ctx, sql::DB& db, uint64_t id, F&& mutate) {
  return db.Transaction(ctx, [&](sql::Tx& tx) {
    T rec = orm::From<T>(ctx, tx).Where("id = ?", id).ForUpdate().First();
    mutate(rec);
    orm::Save(ctx, tx, rec);
    return rec;
  });
}

// Takes the organisation's row for the rest of the transaction (nothing for no
// organisation or 0). Every write whose rule reads other records of the organisation
// (the day's booked hours, the work logs that keep an attendance row) takes it first, so
// such writes run one after the other and each sees what the one before it stored.
void LockOrganization(const Ctx& ctx, sql::Tx& tx, std::optional<uint64_t> org_id);

// A lower-cased "contains" pattern for LIKE ... ESCAPE '!': "!", "%" and "_" of the text
// are escaped with "!" so that they match themselves, and "%" wraps the result. The
// text is not trimmed. "A_b!" gives "%a!_b!!%".
std::string LikeContains(std::string_view text);

// Untyped cores of the filters below.
void ApplyLikeTo(orm::QueryBase& q, const Filters& filters,
                 const std::vector<std::string>& columns);
void ApplyKeywordLikeTo(orm::QueryBase& q, const Filters& filters,
                        const std::vector<std::string>& columns);

// For each column, in order, whose filter of the same key is non-empty: the condition
// "LOWER(column) LIKE ? ESCAPE '!'" with "%" + the lower-cased value + "%" ("!" doubled,
// so that it and a backslash match themselves on every back end). A "%" or "_" that the
// user types acts as a wildcard ("50%" finds every text containing "50"); filters that
// must match them literally use LikeContains instead.
template <typename Q>
Q& ApplyLike(Q& q, const Filters& filters, const std::vector<std::string>& columns) {
  ApplyLikeTo(q, filters, columns);
  return q;
}

// The filter "keyword", trimmed and lower-cased, as one OR group over the columns (each
// as in ApplyLike); nothing when the keyword is blank
// or there are no columns.
template <typename Q>
Q& ApplyKeywordLike(Q& q, const Filters& filters, const std::vector<std::string>& columns) {
  ApplyKeywordLikeTo(q, filters, columns);
  return q;
}

// "column LIKE ?" with the argument prefix + "%" for each prefix that is not blank,
// joined with " OR " in order; an empty condition when no prefix is usable. Prefixes
// are account codes of the program's own tables and settings, used as given.
orm::Cond CodePrefixCondition(std::string_view column, const std::vector<std::string>& prefixes);

void ApplyCodePrefixFilterTo(orm::QueryBase& q, std::string_view column,
                             const std::vector<std::string>& prefixes);
void ExcludeCodePrefixesTo(orm::QueryBase& q, std::string_view column,
                           const std::vector<std::string>& prefixes);

// Only the rows whose code begins with one of the prefixes; none at all when no prefix
// is usable.
template <typename Q>
Q& ApplyCodePrefixFilter(Q& q, std::string_view column, const std::vector<std::string>& prefixes) {
  ApplyCodePrefixFilterTo(q, column, prefixes);
  return q;
}

// Without the rows whose code begins with one of the prefixes; unchanged when no prefix
// is usable.
template <typename Q>
Q& ExcludeCodePrefixes(Q& q, std::string_view column, const std::vector<std::string>& prefixes) {
  ExcludeCodePrefixesTo(q, column, prefixes);
  return q;
}

// The number of rows of `table` per value of its id column `column`, for the values
// `ids`: the per-row counts of a list page in one grouped query. Values without rows
// are absent from the map. Read errors propagate.
std::map<uint64_t, int64_t> CountPerID(const Ctx& ctx, sql::Executor& ex,
                                       const orm::TableDesc& table, std::string_view column,
                                       const std::vector<uint64_t>& ids);
template <typename T>
std::map<uint64_t, int64_t> CountPerID(const Ctx& ctx, sql::Executor& ex, std::string_view column,
                                       const std::vector<uint64_t>& ids) {
  return CountPerID(ctx, ex, T::Schema(), column, ids);
}

// ---------------------------------------------------------------------------------------
// Validation errors

// True when `e` is, or wraps, a ValidationError. Handlers then answer with the text of
// `e` itself (the wrapping context included).
bool IsValidationError(const std::exception& e);

// ---------------------------------------------------------------------------------------
// Record codes

// A lost race of a guarded counter update of the numbering; RetryOnDuplicate retries it.
inline const ErrorKind kErrCodeConflict{"取号冲突，请重试"};

// prefix-<current local year>-<number, at least two digits>: GenerateCode("USR", 0)
// gives "USR-2025-00" in 2025. No database access.
std::string GenerateCode(std::string_view prefix, int64_t number);

// The current year in the process's local zone.
int CurrentYear();

// Locks the numbering of the codes of `table` with `prefix` that count within `org_id`
// (over every row without one) until the transaction ends, so that the requests that
// draw from it at the same moment queue, each reading the largest code after the one
// before it committed, instead of drawing the same code and retrying. NextCode,
// NextCodeForYear and CodeSequence take it themselves before they read. A transaction
// that reads other rows before it draws takes it first: on MariaDB a transaction reads
// what was committed when it first read, so a lock taken after that leaves its reads
// behind the drawers it waited for (and it would draw their codes again). Taking it
// again in the same transaction costs one statement. Nothing on SQLite, whose one
// writing connection already runs the transactions one after the other.
void LockNumbering(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                   std::string_view prefix, std::optional<uint64_t> org_id);
template <typename T>
void LockNumbering(const Ctx& ctx, sql::Executor& ex, std::string_view prefix,
                   std::optional<uint64_t> org_id) {
  LockNumbering(ctx, ex, T::Schema(), prefix, org_id);
}

// The next free code of `year` in the `code` column of `table`: the largest trailing
// sequence of that year's codes, or of a block drawn ahead (CodeBlock) that is in use,
// plus one (1 when there is none), as "prefix-year-NN". With an organisation id only that organisation's rows count;
// without one every row does. The numbering is locked first (LockNumbering). Read
// errors propagate unchanged; when the largest sequence is the largest number a code
// holds, the ValidationError of CodesExhausted with the table's CodeLabel.
std::string NextCodeForYear(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                            std::string_view prefix, std::optional<uint64_t> org_id, int year);
// NextCodeForYear with the current year.
std::string NextCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                     std::string_view prefix, std::optional<uint64_t> org_id);

template <typename T>
std::string NextCodeForYear(const Ctx& ctx, sql::Executor& ex, std::string_view prefix,
                            std::optional<uint64_t> org_id, int year) {
  return NextCodeForYear(ctx, ex, T::Schema(), prefix, org_id, year);
}
template <typename T>
std::string NextCode(const Ctx& ctx, sql::Executor& ex, std::string_view prefix,
                     std::optional<uint64_t> org_id) {
  return NextCode(ctx, ex, T::Schema(), prefix, org_id);
}

// What users call the codes of a table's rows ("成员编码" for members, "物料编码" for
// materials, ...; "编码" for a table without a name of its own).
std::string_view CodeLabel(const orm::TableDesc& table);
// The refusal of a numbering that has no number left: "<label>可用流水号已耗尽，无法自动生成".
ValidationError CodesExhausted(std::string_view label);

// NextCodeForYear for one transaction that numbers many rows of one table, such as an
// import: the table (and the blocks drawn ahead) is read once per year, the codes after
// that are counted on from what it held, so numbering n rows does not read the table n times. Every row the caller
// inserts into the table meanwhile is reported to Inserted, numbered or not; a code that
// the table's LIKE may match in another letter case makes the next code be read again.
// The codes that rows of the same file give themselves are reported to Reserve before
// anything is numbered: no code drawn is one of them, so a row without a code never takes
// the code that a later row names.
//
//   ucbase::CodeSequence codes(model::Member::Schema(), "MBR", std::nullopt);
//   for (const Row& r : rows) if (!r.code.empty()) codes.Reserve(r.code);
//   m.code = codes.Next(ctx, tx);
//   orm::Create(ctx, tx, m);
//   codes.Inserted(m.code);
class CodeSequence {
 public:
  // `label` names the codes in the exhaustion refusal (empty: the table's CodeLabel).
  CodeSequence(const orm::TableDesc& table, std::string prefix, std::optional<uint64_t> org_id,
               std::string label = {})
      : table_(table),
        prefix_(std::move(prefix)),
        org_id_(org_id),
        label_(label.empty() ? std::string(CodeLabel(table)) : std::move(label)) {}

  // What NextCodeForYear (Next: of the current year) would answer now, stepping over the
  // reserved codes.
  // The first one locks the numbering (LockNumbering), unless Lock did.
  std::string NextForYear(const Ctx& ctx, sql::Executor& ex, int year);
  std::string Next(const Ctx& ctx, sql::Executor& ex) {
    return NextForYear(ctx, ex, CurrentYear());
  }
  // Locks the numbering now, for a transaction that reads before it numbers.
  void Lock(const Ctx& ctx, sql::Executor& ex);
  void Inserted(std::string_view code);
  void Reserve(std::string_view code) { reserved_.emplace(code); }
  bool Reserved(std::string_view code) const { return reserved_.contains(code); }
  const std::string& Label() const { return label_; }

 private:
  const orm::TableDesc& table_;
  std::string prefix_;
  std::optional<uint64_t> org_id_;
  std::string label_;
  std::map<int, int64_t> max_;  // per year read, the largest sequence the table holds
  std::set<std::string, std::less<>> reserved_;
  bool locked_ = false;
};

// One row of a CodeBlock: the year of the code to draw for it, or the code the row gives
// itself (then the year is not used).
class ReservationOwner;

struct CodeBlockRow {
  int year = 0;
  std::string code;
};

// The codes that one long transaction, such as an import, gives the rows it inserts under
// one numbering, drawn ahead in a short transaction of their own, so that the numbering
// is locked while they are drawn and not while the rows go in: a record created beside
// the import waits for the draw alone and numbers after the codes drawn. Until Release
// the block stays reserved by a row of code_locks per year, which every drawer of the
// numbering counts as taken (NextCodeForYear, CodeSequence); a block whose transaction
// failed gives its codes back then. On SQLite, whose one writing connection runs the
// transactions one after the other, the codes are drawn in the caller's transaction and
// nothing is reserved. The reservation names the block as its owner (ReservationOwner):
// a block whose process ended before Release stops counting as running within
// kReservationLapse, and its codes are free again.
//
//   ucbase::CodeBlock block(db, model::Member::Schema(), "MBR", std::nullopt);
//   db.Transaction(ctx, [&](sql::Tx& tx) {
//     std::vector<std::string> codes = block.Draw(ctx, tx, rows);  // after the checks
//     ...insert the rows with their codes...
//   });
//   block.Release(ctx);  // also the destructor's, for a transaction that threw
class CodeBlock {
 public:
  // `label` as for CodeSequence.
  CodeBlock(sql::DB& db, const orm::TableDesc& table, std::string prefix,
            std::optional<uint64_t> org_id, std::string label = {});
  ~CodeBlock();  // Release; a failure is only logged
  CodeBlock(const CodeBlock&) = delete;
  CodeBlock& operator=(const CodeBlock&) = delete;

  // The code of each row, in order: the code a row gives itself as it is, for every other
  // row what a CodeSequence would hand out if the rows went in one after the other in
  // this order (every code a row gives is reserved, and one of the numbering raises the
  // codes drawn after it). `ex` is the caller's transaction; on the server back ends the
  // codes are drawn on another connection of `db`. Throws as CodeSequence does.
  std::vector<std::string> Draw(const Ctx& ctx, sql::Executor& ex,
                                const std::vector<CodeBlockRow>& rows);
  // Ends the reservations, once the caller's transaction has ended, committed or not.
  void Release(const Ctx& ctx);

 private:
  sql::DB& db_;
  const orm::TableDesc& table_;
  std::string prefix_;
  std::optional<uint64_t> org_id_;
  std::string label_;
  std::unique_ptr<ReservationOwner> owner_;  // of the reservations in code_locks, once drawn
};

// Fails with ValidationError "<label>不能为空" for an empty code, and with
// "<label>[<code>]已存在，不能重复保存" when another row of `table` in the same
// organisation (org_id IS NULL without one) holds the code; `exclude_id` (0: none) is
// the record's own id on update. Read errors propagate unchanged.
void EnsureUniqueCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                      std::optional<uint64_t> org_id, std::string_view code, uint64_t exclude_id,
                      std::string_view label);
template <typename T>
void EnsureUniqueCode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                      std::string_view code, uint64_t exclude_id, std::string_view label) {
  EnsureUniqueCode(ctx, ex, T::Schema(), org_id, code, exclude_id, label);
}

inline constexpr int kMaxCreateAttempts = 10;

// True for a unique-key violation of the database or a wrapped kErrCodeConflict.
bool IsCodeClash(const std::exception& e);

// The pause after a clash: 1 ms plus a uniformly random part below 2 ms.
std::chrono::microseconds RetryPause();

// Runs `step`, the caller's whole unit of work (typically one transaction that draws a
// code and inserts the record), up to 10 times while it fails with a clash, pausing
// RetryPause() between runs. Success and any other error end it at once, unchanged.
// After ten clashes it throws "still conflicting after 10 attempts: <last error>",
// wrapping the last clash; for a unique violation of the database the text ends in
// "数据库操作失败" instead of the database's message.
void RetryOnDuplicateStep(const std::function<void()>& step);

template <typename F>
auto RetryOnDuplicate(F&& step) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    RetryOnDuplicateStep([&] { step(); });
  } else {
    std::optional<R> result;
    RetryOnDuplicateStep([&] { result.emplace(step()); });
    return std::move(*result);
  }
}

}  // namespace tamrel::ucbase
