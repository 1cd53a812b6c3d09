#include "internal/usecase/ucbase/ucbase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include "internal/model/code_rule.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/reservations.hpp"
#include "internal/utils/text.hpp"
#include "platform/base/outside_wait.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::ucbase {

namespace {

// ASCII lower case, as LOWER() folds on every back end (SQLite folds nothing else).
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

orm::Cond LikeCond(std::string_view column, std::string pattern) {
  return orm::Cond("LOWER(" + std::string(column) + ") LIKE ? ESCAPE '!'", {std::move(pattern)});
}

// The list filters let the user's "%" and "_" act as wildcards. Only the escape
// character itself is doubled, so that "!" and a backslash (the default escape of
// PostgreSQL and MySQL) stay ordinary characters on every back end.
std::string WildcardContains(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : AsciiLower(text)) {
    if (c == '!') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Lists

int64_t ListQuery::Limit() const {
  if (page_size <= 0) return kDefaultPageSize;
  if (page_size > kMaxPageSize) return kMaxPageSize;
  return page_size;
}

int64_t ListQuery::Offset() const {
  const int64_t p = page <= 0 ? 1 : page;
  // A page number so large that the offset overflows lies beyond every list anyway.
  if (p - 1 > std::numeric_limits<int64_t>::max() / Limit())
    return std::numeric_limits<int64_t>::max();
  return Limit() * (p - 1);
}

void LockOrganization(const Ctx& ctx, sql::Tx& tx, std::optional<uint64_t> org_id) {
  if (!org_id || *org_id == 0) return;
  tx.Exec(ctx, "UPDATE organizations SET id = id WHERE id = ?", {*org_id});
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The key of one order term without its direction; *desc tells whether it is descending.
std::string_view OrderKey(std::string_view term, bool* desc) {
  term = TrimBlanks(term);
  *desc = false;
  const size_t sp = term.find_last_of(" \t");
  if (sp != std::string_view::npos) {
    const std::string dir = AsciiLower(term.substr(sp + 1));
    if (dir == "asc" || dir == "desc") {
      *desc = dir == "desc";
      term = TrimBlanks(term.substr(0, sp));
    }
  }
  return term;
}

// Whether the key names a column "id", bare, qualified or quoted ("t.id", `"t"."id"`).
bool IsIdKey(std::string_view key) {
  const size_t dot = key.rfind('.');
  if (dot != std::string_view::npos) key.remove_prefix(dot + 1);
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '`') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  return AsciiLower(key) == "id";
}

}  // namespace

std::string WithIdTieBreak(std::string_view order, std::string_view id_column) {
  order = TrimBlanks(order);
  if (order.empty()) return std::string(id_column) + " asc";
  bool first_desc = false;
  bool last_desc = false;
  OrderKey(order.substr(0, order.find(',')), &first_desc);
  const size_t comma = order.rfind(',');
  if (IsIdKey(OrderKey(comma == std::string_view::npos ? order : order.substr(comma + 1),
                       &last_desc))) {
    return std::string(order);
  }
  return std::string(order) + ", " + std::string(id_column) + (first_desc ? " desc" : " asc");
}

std::string LikeContains(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : AsciiLower(text)) {
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

void ApplyLikeTo(orm::QueryBase& q, const Filters& filters,
                 const std::vector<std::string>& columns) {
  for (const auto& column : columns) {
    auto it = filters.find(column);
    if (it == filters.end() || it->second.empty()) continue;
    q.AddWhere(LikeCond(column, WildcardContains(it->second)), false);
  }
}

void ApplyKeywordLikeTo(orm::QueryBase& q, const Filters& filters,
                        const std::vector<std::string>& columns) {
  auto it = filters.find("keyword");
  if (it == filters.end() || columns.empty()) return;
  const std::string_view keyword = utils::TrimSpace(it->second);
  if (keyword.empty()) return;
  const std::string pattern = WildcardContains(keyword);
  std::vector<orm::Cond> any;
  any.reserve(columns.size());
  for (const auto& column : columns) any.push_back(LikeCond(column, pattern));
  q.AddWhere(orm::AnyOf(any), false);
}

orm::Cond CodePrefixCondition(std::string_view column, const std::vector<std::string>& prefixes) {
  orm::Cond out;
  for (const auto& prefix : prefixes) {
    if (utils::TrimSpace(prefix).empty()) continue;
    if (!out.sql.empty()) out.sql += " OR ";
    out.sql += std::string(column) + " LIKE ?";
    out.args.emplace_back(prefix + "%");
  }
  return out;
}

void ApplyCodePrefixFilterTo(orm::QueryBase& q, std::string_view column,
                             const std::vector<std::string>& prefixes) {
  orm::Cond c = CodePrefixCondition(column, prefixes);
  if (c.sql.empty()) {
    q.AddWhere(orm::Cond("1 = 0"), false);
    return;
  }
  c.sql = "(" + c.sql + ")";
  q.AddWhere(std::move(c), false);
}

void ExcludeCodePrefixesTo(orm::QueryBase& q, std::string_view column,
                           const std::vector<std::string>& prefixes) {
  orm::Cond c = CodePrefixCondition(column, prefixes);
  if (c.sql.empty()) return;
  q.AddWhere(std::move(c), true);  // NOT (...)
}

// ---------------------------------------------------------------------------------------
// Validation errors

bool IsValidationError(const std::exception& e) { return errors::Is(e, kErrValidation); }

// ---------------------------------------------------------------------------------------
// Record codes

namespace {

std::string FormatCode(std::string_view prefix, int64_t year, int64_t seq) {
  return fmt::format("{}-{}-{:02d}", prefix, year, seq);
}

// The number after the last hyphen when digits run from it to the end of the code.
std::optional<int64_t> TrailingSequence(std::string_view code) {
  size_t start = code.size();
  while (start > 0 && code[start - 1] >= '0' && code[start - 1] <= '9') --start;
  if (start == code.size() || start == 0 || code[start - 1] != '-') return std::nullopt;
  int64_t n = 0;
  for (size_t i = start; i < code.size(); ++i) {
    const int d = code[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

std::string GenerateCode(std::string_view prefix, int64_t number) {
  return FormatCode(prefix, CurrentYear(), number);
}

namespace {

// The year and sequence of a code "<prefix>-<year>-<sequence>", the prefix in either
// letter case (as LIKE may match it).
std::optional<std::pair<int, int64_t>> CodeOfNumbering(std::string_view prefix,
                                                        std::string_view code) {
  if (code.size() <= prefix.size() + 1 ||
      AsciiLower(code.substr(0, prefix.size())) != AsciiLower(prefix) || code[prefix.size()] != '-') {
    return std::nullopt;
  }
  std::string_view rest = code.substr(prefix.size() + 1);
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 4) return std::nullopt;
  int year = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  const std::string_view tail = rest.substr(dash + 1);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<int64_t> seq = TrailingSequence(rest);  // none beyond 64 bits
  if (!seq) return std::nullopt;
  return std::make_pair(year, *seq);
}

// The name of a numbering's row in code_locks.
std::string NumberingName(const orm::TableDesc& table, std::string_view prefix,
                          std::optional<uint64_t> org_id) {
  return fmt::format("{}:{}:{}", table.name(), prefix, org_id ? std::to_string(*org_id) : "*");
}

// A block of codes that a long transaction drew ahead (CodeBlock) stays reserved by a row
// of code_locks beside the numbering's own: "<numbering>@<year>#<highest sequence>", the
// sequence in 19 digits.
std::string ReservationStem(std::string_view numbering, int year) {
  return fmt::format("{}@{}#", numbering, year);
}
std::string ReservationName(std::string_view numbering, int year, int64_t seq) {
  return fmt::format("{}{:019d}", ReservationStem(numbering, year), seq);
}

// The highest sequence of the year that blocks drawn ahead and still running hold (0 when
// none; always 0 on SQLite, where nothing is drawn ahead).
int64_t MaxReservedSequence(const Ctx& ctx, sql::Executor& ex, std::string_view numbering,
                            int year) {
  const sql::Dialect d = ex.dialect();
  if (d.kind() == sql::Dialect::Kind::kSqlite) return 0;
  const std::string stem = ReservationStem(numbering, year);
  std::string pattern;
  for (char c : stem) {
    if (c == '!' || c == '%' || c == '_') pattern += '!';
    pattern += c;
  }
  pattern += '%';
  std::map<std::string, int64_t> per_owner;  // the highest sequence each owner holds
  for (const sql::Row& row : ex.Query(ctx,
                                      "SELECT " + d.QuoteIdent("name") + ", " + d.QuoteIdent("owner") +
                                          " FROM " + d.QuoteIdent(model::CodeLock::Schema().name()) +
                                          " WHERE " + d.QuoteIdent("name") + " LIKE ? ESCAPE '!'",
                                      {pattern})) {
    const std::string name = row.Text(0);
    if (!name.starts_with(stem)) continue;
    int64_t n = 0;
    for (char c : std::string_view(name).substr(stem.size())) {
      if (c < '0' || c > '9' || n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        n = 0;
        break;
      }
      n = n * 10 + (c - '0');
    }
    int64_t& held = per_owner[row.Text(1)];
    held = std::max(held, n);
  }
  if (per_owner.empty()) return 0;
  std::set<std::string, std::less<>> owners;
  for (const auto& [owner, _] : per_owner) owners.insert(owner);
  const std::set<std::string, std::less<>> running = RunningOwners(ctx, ex, owners);
  int64_t max = 0;
  for (const auto& [owner, held] : per_owner) {
    if (running.contains(owner)) max = std::max(max, held);
  }
  return max;
}

// The largest trailing sequence of the year's codes in the table, or held by a block drawn
// ahead (0 when none).
int64_t MaxCodeSequence(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                        std::string_view prefix, std::optional<uint64_t> org_id, int year) {
  orm::QueryBase q(ctx, ex, table);
  if (org_id) q.AddWhere(orm::Cond("org_id = ?", {*org_id}), false);
  q.AddWhere(orm::Cond("code LIKE ?", {fmt::format("{}-{}-%", prefix, year)}), false);
  q.SetSelect(orm::Cond("code"));
  int64_t max = 0;
  for (const auto& row : q.RunSelect()) {
    if (row.IsNull(0)) continue;
    if (auto n = TrailingSequence(row.Text(0)); n && *n > max) max = *n;
  }
  return std::max(max, MaxReservedSequence(ctx, ex, NumberingName(table, prefix, org_id), year));
}

// The first code after sequence `max` that is not reserved.
std::string CodeAfter(std::string_view label, std::string_view prefix, int year, int64_t max,
                      const std::set<std::string, std::less<>>& reserved = {}) {
  for (int64_t n = max; n < std::numeric_limits<int64_t>::max();) {
    std::string code = FormatCode(prefix, year, ++n);
    if (!reserved.contains(code)) return code;
  }
  throw CodesExhausted(label);
}

}  // namespace

std::string_view CodeLabel(const orm::TableDesc& table) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"members", "成员编码"},       {"materials", "物料编码"},
      {"equipments", "设备编码"},    {"projects", "项目编码"},
      {"users", "用户编码"},         {"organizations", "组织编码"},
      {"material_docs", "单据编号"}, {"inspection_docs", "检测单编号"},
  };
  auto it = labels.find(table.name());
  return it == labels.end() ? std::string_view("编码") : it->second;
}

ValidationError CodesExhausted(std::string_view label) {
  return ValidationError(fmt::format("{}可用流水号已耗尽，无法自动生成", label));
}

void LockNumbering(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                   std::string_view prefix, std::optional<uint64_t> org_id) {
  const sql::Dialect d = ex.dialect();
  if (d.kind() == sql::Dialect::Kind::kSqlite) return;
  const std::string name = NumberingName(table, prefix, org_id);
  const std::string locks = d.QuoteIdent(model::CodeLock::Schema().name());
  const std::string col = d.QuoteIdent("name");
  // One statement that makes the row or, when it is there, takes its lock, as an upsert
  // locks the row it finds (on MariaDB the row of a duplicate primary key, and only that
  // row), and waits for a first drawer's new row to be committed. A SELECT ... FOR
  // UPDATE of a row not there yet would lock nothing on PostgreSQL, and the gap on
  // MariaDB, where two first drawers that both hold it deadlock on their inserts.
  const std::string upsert =
      d.kind() == sql::Dialect::Kind::kMysql
          ? " ON DUPLICATE KEY UPDATE " + col + " = " + col
          : " ON CONFLICT (" + col + ") DO UPDATE SET " + col + " = EXCLUDED." + col;
  ex.Exec(ctx, "INSERT INTO " + locks + " (" + col + ") VALUES (?)" + upsert, {name});
}

std::string NextCodeForYear(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                            std::string_view prefix, std::optional<uint64_t> org_id, int year) {
  LockNumbering(ctx, ex, table, prefix, org_id);
  return CodeAfter(CodeLabel(table), prefix, year,
                   MaxCodeSequence(ctx, ex, table, prefix, org_id, year));
}

void CodeSequence::Lock(const Ctx& ctx, sql::Executor& ex) {
  if (locked_) return;
  LockNumbering(ctx, ex, table_, prefix_, org_id_);
  locked_ = true;
}

std::string CodeSequence::NextForYear(const Ctx& ctx, sql::Executor& ex, int year) {
  auto it = max_.find(year);
  if (it == max_.end()) {
    Lock(ctx, ex);
    it = max_.emplace(year, MaxCodeSequence(ctx, ex, table_, prefix_, org_id_, year)).first;
  }
  return CodeAfter(label_, prefix_, year, it->second, reserved_);
}

void CodeSequence::Inserted(std::string_view code) {
  // A code of one of the years read, as LIKE "prefix-year-%" matches it: exactly (counted
  // here), or only when letter case is ignored, as SQLite and MySQL do (read again then).
  for (auto it = max_.begin(); it != max_.end();) {
    const std::string stem = fmt::format("{}-{}-", prefix_, it->first);
    const std::string_view head = code.substr(0, std::min(code.size(), stem.size()));
    if (head == stem) {
      if (auto n = TrailingSequence(code); n && *n > it->second) it->second = *n;
    } else if (utils::LowerASCII(head) == utils::LowerASCII(stem)) {
      it = max_.erase(it);
      continue;
    }
    ++it;
  }
}

std::string NextCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                     std::string_view prefix, std::optional<uint64_t> org_id) {
  return NextCodeForYear(ctx, ex, table, prefix, org_id, CurrentYear());
}

CodeBlock::CodeBlock(sql::DB& db, const orm::TableDesc& table, std::string prefix,
                     std::optional<uint64_t> org_id, std::string label)
    : db_(db), table_(table), prefix_(std::move(prefix)), org_id_(org_id), label_(std::move(label)) {}

CodeBlock::~CodeBlock() {
  const Ctx ctx = Ctx::Background();
  WarnOnFailure(ctx, [&] { Release(ctx); }, "releasing drawn codes failed");
}

std::vector<std::string> CodeBlock::Draw(const Ctx& ctx, sql::Executor& ex,
                                         const std::vector<CodeBlockRow>& rows) {
  auto draw = [&](sql::Executor& on) {
    const std::string label = label_.empty() ? std::string(CodeLabel(table_)) : label_;
    std::set<std::string, std::less<>> reserved;
    std::map<int, int64_t> max;  // per year drawn, the largest sequence held so far
    for (const CodeBlockRow& r : rows) {
      if (!r.code.empty()) {
        reserved.insert(r.code);
      } else if (!max.contains(r.year)) {
        max[r.year] = MaxCodeSequence(ctx, on, table_, prefix_, org_id_, r.year);
      }
    }
    std::vector<std::string> out;
    out.reserve(rows.size());
    std::map<int, int64_t> highest;  // per year, the largest sequence the rows will hold
    for (const CodeBlockRow& r : rows) {
      std::string code = r.code.empty() ? CodeAfter(label, prefix_, r.year, max[r.year], reserved)
                                        : r.code;
      // A code of the numbering (its prefix in any letter case) raises the codes drawn
      // after it, as if the rows went in one after the other.
      if (auto held = CodeOfNumbering(prefix_, code)) {
        if (auto it = max.find(held->first); it != max.end()) it->second = std::max(it->second, held->second);
        int64_t& h = highest[held->first];
        h = std::max(h, held->second);
      }
      out.push_back(std::move(code));
    }
    return std::make_pair(std::move(out), std::move(highest));
  };
  if (ex.dialect().kind() == sql::Dialect::Kind::kSqlite) return draw(ex).first;
  // What blocks of ended processes left is cleared first, by statements of its own: the
  // drawing transaction below holds the numbering's lock and takes no other.
  WarnOnFailure(ctx, [&] { ReleaseEndedReservations(ctx, db_); },
                "releasing the code reservations of ended blocks failed");
  if (!owner_) owner_ = std::make_unique<ReservationOwner>(db_);
  return db_.Transaction(ctx, [&](sql::Tx& tx) {
    LockNumbering(ctx, tx, table_, prefix_, org_id_);
    auto [out, highest] = draw(tx);
    const std::string numbering = NumberingName(table_, prefix_, org_id_);
    std::vector<std::string> names;
    for (const auto& [year, seq] : highest) names.push_back(ReservationName(numbering, year, seq));
    if (names.empty()) return std::move(out);
    TakeOverEnded(ctx, tx, names);
    const std::string& owner = owner_->Take(ctx, tx);
    for (std::string& name : names) {
      model::CodeLock held{std::move(name), owner};
      orm::Create(ctx, tx, held);
    }
    return std::move(out);
  });
}

void CodeBlock::Release(const Ctx& ctx) {
  if (!owner_) return;
  std::unique_ptr<ReservationOwner> owner = std::move(owner_);
  owner->End(ctx);
}

void EnsureUniqueCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                      std::optional<uint64_t> org_id, std::string_view code, uint64_t exclude_id,
                      std::string_view label) {
  if (code.empty()) throw ValidationError(fmt::format("{}不能为空", label));
  orm::QueryBase q(ctx, ex, table);
  q.AddWhere(orm::Cond("code = ?", {std::string(code)}), false);
  if (org_id) {
    q.AddWhere(orm::Cond("org_id = ?", {*org_id}), false);
  } else {
    q.AddWhere(orm::Cond("org_id IS NULL"), false);
  }
  if (exclude_id != 0) q.AddWhere(orm::Cond("id <> ?", {exclude_id}), false);
  if (q.RunCount() > 0)
    throw ValidationError(fmt::format("{}[{}]已存在，不能重复保存", label, code));
}

bool IsCodeClash(const std::exception& e) {
  return sql::IsUniqueViolation(e) || errors::Is(e, kErrCodeConflict);
}

std::chrono::microseconds RetryPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, 1999);
  return std::chrono::microseconds(1000 + extra(rng));
}

namespace {

// An error whose text is its own while it wraps `cause` (errors::Is and the unique
// violation stay reachable).
class HiddenCause : public Error {
 public:
  HiddenCause(std::string text, const std::exception& cause) : Error(Error::Wrap("", cause)) {
    message_ = std::move(text);
  }
};

}  // namespace

void RetryOnDuplicateStep(const std::function<void()>& step) {
  for (int attempt = 1;; ++attempt) {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      if (!IsCodeClash(e)) throw;
      if (attempt == kMaxCreateAttempts) {
        const std::string context =
            fmt::format("still conflicting after {} attempts", kMaxCreateAttempts);
        // The database's own text of a unique violation names keys and values and is no
        // text for the user: it stays in the cause (and in the statement log).
        if (!errors::Is(e, kErrCodeConflict)) throw HiddenCause(context + ": 数据库操作失败", e);
        throw Error::Wrap(context, e);
      }
    }
    OutsideWait wait;  // a pause uses no CPU
    std::this_thread::sleep_for(RetryPause());
  }
}

std::map<uint64_t, int64_t> CountPerID(const Ctx& ctx, sql::Executor& ex,
                                       const orm::TableDesc& table, std::string_view column,
                                       const std::vector<uint64_t>& ids) {
  std::map<uint64_t, int64_t> out;
  if (ids.empty()) return out;
  const sql::Dialect d = ex.dialect();
  const std::string col = d.QuoteIdent(column);
  sql::Rows rows = ex.Query(ctx,
                            "SELECT " + col + ", COUNT(*) FROM " + d.QuoteIdent(table.name()) +
                                " WHERE " + col + " IN ? GROUP BY " + col,
                            {ids});
  for (const sql::Row& r : rows) out[r.Uint64(0)] = r.Int64(1);
  return out;
}

}  // namespace tamrel::ucbase
