// Drawing the next code of a rule.
#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <set>

#include "internal/usecase/coderulecrud/coderulecrud.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"
#include "internal/usecase/ucbase/reservations.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/random.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::coderulecrud {

using model::CodeRule;
using Clock = std::chrono::system_clock;

namespace {

constexpr int kMaxSerialCandidates = 10000;
constexpr int kMaxRandomAttempts = 100;
// Candidates asked about per statement while a block is drawn.
constexpr size_t kCandidateBatch = 500;

std::tm LocalTime(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string YearText(const std::tm& tm) { return fmt::format("{:04d}", tm.tm_year + 1900); }
std::string YearMonthText(const std::tm& tm) {
  return fmt::format("{:04d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

bool CodeTaken(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
               const std::string& code) {
  orm::QueryBase q(ctx, ex, table);
  q.AddWhere(orm::Cond("code = ?", {code}), false);
  return q.RunCount() > 0;
}

// A random code that a block drawn ahead (CodeBlock) holds is reserved by a row of
// code_locks named "<table>=<code>", owned by the block, while the block is in use: the
// records that will hold them are not stored yet.
std::string HeldName(const orm::TableDesc& table, std::string_view code) {
  return fmt::format("{}={}", table.name(), code);
}

// The codes among `candidates` that blocks drawn ahead and still running hold, read by
// one statement per kCandidateBatch of them (none on SQLite, where nothing is drawn
// ahead).
std::set<std::string, std::less<>> HeldCodes(const Ctx& ctx, sql::Executor& ex,
                                             const orm::TableDesc& table,
                                             const std::vector<std::string>& candidates) {
  std::set<std::string, std::less<>> held;
  if (candidates.empty() || ex.dialect().kind() == sql::Dialect::Kind::kSqlite) return held;
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const std::string& code : candidates) names.push_back(HeldName(table, code));
  const size_t stem = HeldName(table, "").size();
  std::vector<model::CodeLock> found = orm::From<model::CodeLock>(ctx, ex).Where("name IN ?", names).Find();
  if (found.empty()) return held;
  const std::set<std::string, std::less<>> running = ucbase::RunningOwners(ctx, ex, found);
  for (const model::CodeLock& l : found) {
    if (running.contains(l.owner)) held.insert(l.name.substr(stem));
  }
  return held;
}

std::string SerialTail(int64_t serial, int length) {
  if (length <= 1) return std::to_string(serial);
  return fmt::format("{:0{}d}", serial, length);
}

// The highest serial already used under the stem of the rule's current period (all
// organisations), so that a new period never repeats codes that were imported or
// numbered by hand.
int64_t maxUsedSeq(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                   const CodeRule& rule, const std::string& date_part) {
  std::string stem =
      composeCode(rule.prefix, date_part, SerialTail(0, rule.seq_digits), rule.separator);
  while (!stem.empty() && stem.back() == '0') stem.pop_back();
  orm::QueryBase q(ctx, ex, table);
  q.AddWhere(orm::Cond("code LIKE ?", {stem + "%"}), false);
  q.SetSelect(orm::Cond("code"));
  q.AddOrder("code desc");
  q.SetLimit(1);
  sql::Rows rows = q.RunSelect();
  if (rows.empty() || rows[0].IsNull(0)) return 0;
  const std::string code = rows[0].Text(0);
  std::string_view rest = std::string_view(code).substr(stem.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || n < 0) return 0;
  return n;
}

// Codes the caller's own rows give: never drawn, as if stored already.
using ReservedCodes = std::set<std::string, std::less<>>;

std::string nextRandomCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                           const CodeRule& rule, const NumberingSource& source,
                           const ReservedCodes& reserved) {
  const Clock::time_point now = source.now ? source.now() : Clock::now();
  const std::string date = datePart(rule.date_mode, now);
  for (int i = 0; i < kMaxRandomAttempts; ++i) {
    std::string code =
        composeCode(rule.prefix, date, source.random_tail ? source.random_tail() : randomCode(),
                    rule.separator);
    if (!reserved.contains(code) && !CodeTaken(ctx, ex, table, code) &&
        HeldCodes(ctx, ex, table, {code}).empty()) {
      return code;
    }
  }
  throw Error(fmt::format("编码规则[{}]连续摇号均撞号，请重试", bizTypeLabel(rule.biz_type)));
}

// Moves the rule's counter to `serial` in period `key`, only if no other request moved it
// since the rule was read.
void advanceCounter(const Ctx& ctx, sql::Executor& ex, const CodeRule& rule, int64_t serial,
                    const std::string& key) {
  const int64_t changed = orm::From<CodeRule>(ctx, ex)
                              .Where("id = ? AND current_seq = ? AND last_reset_key = ?", rule.id,
                                     rule.current_seq, rule.last_reset_key)
                              .Updates({{"current_seq", serial}, {"last_reset_key", key}});
  if (changed != 1) {
    throw Error::Wrap(fmt::format("编码规则[{}]被并发修改", bizTypeLabel(rule.biz_type)),
                      Error(ucbase::kErrCodeConflict));
  }
}

std::string nextConfiguredCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                               const CodeRule& rule, const NumberingSource& source,
                               const ReservedCodes& reserved) {
  const Clock::time_point now = source.now ? source.now() : Clock::now();
  const std::string date = datePart(rule.date_mode, now);
  const std::string key = resetKey(rule.reset_mode, now);
  int64_t serial = rule.last_reset_key == key ? rule.current_seq : 0;
  if (serial == 0) serial = maxUsedSeq(ctx, ex, table, rule, date);
  for (int i = 0; i < kMaxSerialCandidates; ++i) {
    ++serial;
    std::string code =
        composeCode(rule.prefix, date, SerialTail(serial, rule.seq_digits), rule.separator);
    if (reserved.contains(code) || CodeTaken(ctx, ex, table, code)) continue;
    advanceCounter(ctx, ex, rule, serial, key);
    return code;
  }
  throw Error(fmt::format("编码规则[{}]在当前周期内可用流水号已耗尽", bizTypeLabel(rule.biz_type)));
}

}  // namespace

std::string randomCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string bytes = crypto::RandomBytes(kRandomTailLength);
  std::string out;
  out.reserve(kRandomTailLength);
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return out;
}

std::string composeCode(std::string_view prefix, std::string_view date_part, std::string_view tail,
                        std::string_view separator) {
  std::string_view sep = utils::TrimSpace(separator);
  if (sep.empty()) sep = "-";
  std::string out;
  for (std::string_view part : {utils::TrimSpace(prefix), utils::TrimSpace(date_part), tail}) {
    if (part.empty()) continue;
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

std::string datePart(std::string_view date_format, Clock::time_point t) {
  if (date_format == kDateNone) return "";
  const std::tm tm = LocalTime(t);
  return date_format == kDateYearMonth ? YearMonthText(tm) : YearText(tm);
}

std::string resetKey(std::string_view reset_cycle, Clock::time_point t) {
  if (reset_cycle == kResetNone) return "";
  const std::tm tm = LocalTime(t);
  return reset_cycle == kResetMonth ? YearMonthText(tm) : YearText(tm);
}

namespace {

const BizType& KnownBizType(std::string_view biz_type) {
  const BizType* type = FindBizType(biz_type);
  if (type == nullptr) throw ucbase::ValidationError("不支持的业务类型");
  return *type;
}

// The rule, locked until the transaction ends: a drawer that waited for it reads the
// counter and the codes as the one before it committed them. (On MariaDB a rule that is
// not there leaves a lock on the gap of its key, which holds back the creation of that
// rule until the commit but never another drawer: locks on a gap do not exclude each
// other.)
std::optional<CodeRule> EnabledRule(const Ctx& ctx, sql::Executor& ex,
                                    std::optional<uint64_t> org_id, const BizType& type) {
  if (!org_id || *org_id == 0) return std::nullopt;
  return orm::From<CodeRule>(ctx, ex)
      .Where("org_id = ? AND biz_type = ? AND enabled = ?", *org_id, std::string(type.code), true)
      .ForUpdate()
      .FirstOptional();
}

// The rows the fallback numbering of the type counts: the organisation's, or all.
std::optional<uint64_t> FallbackScope(const BizType& type, std::optional<uint64_t> org_id) {
  if (type.per_organization && org_id && *org_id != 0) return org_id;
  return std::nullopt;
}

std::string RuledCode(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                      const CodeRule& rule, const NumberingSource& source,
                      const ReservedCodes& reserved) {
  return normalizeGenMode(rule.gen_mode) == kGenRandom
             ? nextRandomCode(ctx, ex, table, rule, source, reserved)
             : nextConfiguredCode(ctx, ex, table, rule, source, reserved);
}

// The fallback numbering of the type, its exhaustion named by the type's label.
ucbase::CodeSequence FallbackSequence(const BizType& type, const orm::TableDesc& table,
                                      std::optional<uint64_t> org_id) {
  return ucbase::CodeSequence(table, std::string(type.default_prefix),
                              FallbackScope(type, org_id), std::string(type.label));
}

// Locks the fallback numbering of the type.
void LockFallback(const Ctx& ctx, sql::Executor& ex, const BizType& type,
                  const orm::TableDesc& table, std::optional<uint64_t> org_id) {
  ucbase::LockNumbering(ctx, ex, table, type.default_prefix, FallbackScope(type, org_id));
}

// NextCode, stepping over the reserved codes.
std::string DrawCode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                     const BizType& type, const orm::TableDesc& table,
                     const NumberingSource& source, const ReservedCodes& reserved) {
  if (std::optional<CodeRule> rule = EnabledRule(ctx, ex, org_id, type)) {
    return RuledCode(ctx, ex, table, *rule, source, reserved);
  }
  const Clock::time_point now = source.now ? source.now() : Clock::now();
  ucbase::CodeSequence fallback = FallbackSequence(type, table, org_id);
  for (const std::string& code : reserved) fallback.Reserve(code);
  return fallback.NextForYear(ctx, ex, LocalTime(now).tm_year + 1900);
}

// The codes among `candidates` that rows of `table` hold, read by one statement.
std::set<std::string, std::less<>> TakenCodes(const Ctx& ctx, sql::Executor& ex,
                                              const orm::TableDesc& table,
                                              const std::vector<std::string>& candidates) {
  std::set<std::string, std::less<>> taken;
  if (candidates.empty()) return taken;
  orm::QueryBase q(ctx, ex, table);
  q.AddWhere(orm::Cond("code IN ?", {candidates}), false);
  q.SetSelect(orm::Cond("code"));
  for (const sql::Row& row : q.RunSelect()) {
    if (!row.IsNull(0)) taken.insert(row.Text(0));
  }
  return taken;
}

// `n` codes of the rule's numbering, in order, stepping over the reserved codes and those
// stored, with the rule's counter advanced past the last one (guarded as for one code).
// Sets *last to the counter's new value.
std::vector<std::string> RuledBlock(const Ctx& ctx, sql::Executor& ex, const orm::TableDesc& table,
                                    const CodeRule& rule, const NumberingSource& source,
                                    const ReservedCodes& reserved, size_t n, int64_t* last) {
  const Clock::time_point now = source.now ? source.now() : Clock::now();
  const std::string date = datePart(rule.date_mode, now);
  std::vector<std::string> out;
  out.reserve(n);
  if (normalizeGenMode(rule.gen_mode) == kGenRandom) {
    for (int round = 0; out.size() < n; ++round) {
      if (round == kMaxRandomAttempts) {
        throw Error(fmt::format("编码规则[{}]连续摇号均撞号，请重试", bizTypeLabel(rule.biz_type)));
      }
      std::vector<std::string> batch;
      std::set<std::string, std::less<>> fresh(out.begin(), out.end());
      for (size_t k = out.size(); k < n; ++k) {
        std::string code = composeCode(
            rule.prefix, date, source.random_tail ? source.random_tail() : randomCode(), rule.separator);
        if (!reserved.contains(code) && fresh.insert(code).second) batch.push_back(std::move(code));
      }
      for (size_t from = 0; from < batch.size(); from += kCandidateBatch) {
        const std::vector<std::string> part(batch.begin() + static_cast<ptrdiff_t>(from),
                                            batch.begin() + static_cast<ptrdiff_t>(std::min(batch.size(), from + kCandidateBatch)));
        const auto taken = TakenCodes(ctx, ex, table, part);
        const auto held = HeldCodes(ctx, ex, table, part);
        for (const std::string& code : part) {
          if (!taken.contains(code) && !held.contains(code)) out.push_back(code);
        }
      }
    }
    return out;
  }
  const std::string key = resetKey(rule.reset_mode, now);
  int64_t serial = rule.last_reset_key == key ? rule.current_seq : 0;
  if (serial == 0) serial = maxUsedSeq(ctx, ex, table, rule, date);
  int misses = 0;  // candidates in a row that were not free
  int64_t probe = serial;
  while (out.size() < n) {
    std::vector<std::pair<int64_t, std::string>> batch;
    const size_t want = std::min(kCandidateBatch, std::max<size_t>(n - out.size(), 16));
    for (size_t k = 0; k < want; ++k) {
      ++probe;
      batch.emplace_back(probe, composeCode(rule.prefix, date, SerialTail(probe, rule.seq_digits),
                                            rule.separator));
    }
    std::vector<std::string> codes;
    for (const auto& [_, code] : batch) codes.push_back(code);
    const auto taken = TakenCodes(ctx, ex, table, codes);
    for (auto& [at, code] : batch) {
      if (out.size() == n) break;
      if (reserved.contains(code) || taken.contains(code)) {
        if (++misses >= kMaxSerialCandidates) {
          throw Error(
              fmt::format("编码规则[{}]在当前周期内可用流水号已耗尽", bizTypeLabel(rule.biz_type)));
        }
        continue;
      }
      misses = 0;
      serial = at;
      out.push_back(std::move(code));
    }
  }
  if (out.empty()) {
    *last = rule.current_seq;
    return out;
  }
  advanceCounter(ctx, ex, rule, serial, key);
  *last = serial;
  return out;
}

}  // namespace

void LockNumbering(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                   std::string_view biz_type, const orm::TableDesc& table) {
  const BizType& type = KnownBizType(biz_type);
  if (!EnabledRule(ctx, ex, org_id, type)) LockFallback(ctx, ex, type, table, org_id);
}

std::string NextCode(const Ctx& ctx, sql::Executor& ex, std::optional<uint64_t> org_id,
                     std::string_view biz_type, const orm::TableDesc& table,
                     const NumberingSource& source) {
  return DrawCode(ctx, ex, org_id, KnownBizType(biz_type), table, source, {});
}

CodeBlock::CodeBlock(sql::DB& db, std::optional<uint64_t> org_id, std::string_view biz_type,
                     const orm::TableDesc& table, NumberingSource source)
    : db_(db), org_id_(org_id), biz_type_(biz_type), table_(table), source_(std::move(source)) {}

CodeBlock::~CodeBlock() {
  const Ctx ctx = Ctx::Background();
  ucbase::WarnOnFailure(ctx, [&] { Release(ctx, false); }, "giving back drawn codes failed");
}

std::vector<std::string> CodeBlock::Draw(const Ctx& ctx, sql::Executor& ex,
                                         const std::vector<std::string>& given) {
  const BizType& type = KnownBizType(biz_type_);
  const bool sqlite = ex.dialect().kind() == sql::Dialect::Kind::kSqlite;
  ReservedCodes reserved;
  size_t wanted = 0;
  for (const std::string& code : given) {
    if (code.empty()) {
      ++wanted;
    } else {
      reserved.insert(code);
    }
  }
  // Under the rule, in the transaction `on`: the codes of the rows without one.
  auto ruled = [&](sql::Executor& on, const CodeRule& rule) {
    int64_t last = 0;
    std::vector<std::string> drawn = RuledBlock(ctx, on, table_, rule, source_, reserved, wanted, &last);
    if (!drawn.empty() && !sqlite) {
      const Clock::time_point now = source_.now ? source_.now() : Clock::now();
      given_back_ = GiveBack{rule.id, rule.current_seq, rule.last_reset_key, last,
                             resetKey(rule.reset_mode, now)};
    }
    std::vector<std::string> out;
    out.reserve(given.size());
    size_t next = 0;
    for (const std::string& code : given) out.push_back(code.empty() ? drawn[next++] : code);
    return out;
  };
  std::optional<CodeRule> rule;
  if (sqlite) {
    rule = EnabledRule(ctx, ex, org_id_, type);
    if (rule) return ruled(ex, *rule);
  } else {
    // What blocks of ended processes left is cleared first, by statements of its own: the
    // drawing transaction below holds the rule's lock and takes no other.
    ucbase::WarnOnFailure(ctx, [&] { ucbase::ReleaseEndedReservations(ctx, db_); },
                          "releasing the code reservations of ended blocks failed");
    std::optional<std::vector<std::string>> out = db_.Transaction(ctx, [&](sql::Tx& tx) {
      std::optional<std::vector<std::string>> codes;
      std::optional<CodeRule> r = EnabledRule(ctx, tx, org_id_, type);
      if (!r) return codes;
      codes = ruled(tx, *r);
      // Random codes follow no counter: the drawn ones are held, owned by this block, until
      // Release.
      if (normalizeGenMode(r->gen_mode) == kGenRandom) {
        if (!owner_) owner_ = std::make_unique<ucbase::ReservationOwner>(db_);
        std::vector<model::CodeLock> held;
        for (size_t i = 0; i < given.size(); ++i) {
          if (given[i].empty()) held.push_back({HeldName(table_, (*codes)[i]), owner_->name()});
        }
        if (!held.empty()) {
          std::vector<std::string> names;
          for (const model::CodeLock& h : held) names.push_back(h.name);
          ucbase::TakeOverEnded(ctx, tx, names);
          owner_->Take(ctx, tx);
          orm::CreateBatch(ctx, tx, held, kCandidateBatch);
        }
      }
      return codes;
    });
    if (out) return std::move(*out);
  }
  // The fallback numbering, which counts the codes stored.
  const int year = LocalTime(source_.now ? source_.now() : Clock::now()).tm_year + 1900;
  fallback_.emplace(db_, table_, std::string(type.default_prefix), FallbackScope(type, org_id_),
                    std::string(type.label));
  std::vector<ucbase::CodeBlockRow> rows;
  rows.reserve(given.size());
  for (const std::string& code : given) rows.push_back({year, code});
  return fallback_->Draw(ctx, ex, rows);
}

void CodeBlock::Release(const Ctx& ctx, bool kept) {
  if (fallback_) fallback_->Release(ctx);
  if (owner_) {
    std::unique_ptr<ucbase::ReservationOwner> owner = std::move(owner_);
    owner->End(ctx);
  }
  if (!given_back_) return;
  const GiveBack g = *given_back_;
  given_back_.reset();
  if (kept) return;
  // The counter goes back to where the draw found it, unless another drawer moved it since.
  orm::From<CodeRule>(ctx, db_)
      .Where("id = ? AND current_seq = ? AND last_reset_key = ?", g.rule_id, g.after_seq, g.after_key)
      .Updates({{"current_seq", g.before_seq}, {"last_reset_key", g.before_key}});
}

}  // namespace tamrel::coderulecrud
