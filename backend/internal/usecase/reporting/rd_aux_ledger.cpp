// The R&D auxiliary ledgers: per project, expense type and year, the project's R&D
// journal lines merged per voucher line, with the split into the eight categories. A
// run rewrites the stored ledgers of the year in place and, for all projects, deletes
// those whose project and expense type no longer have classified lines.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <set>
#include <tuple>

#include "internal/model/journal_entry.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/reporting/rd_aux.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

// The report type under which the ledgers are saved, looked up, listed and read back. A changed
// value would no longer match ledgers already stored, so a new run would neither rewrite nor
// delete them.
constexpr std::string_view kLedgerType = "rd_aux_ledger";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// One row of the journal query. The fields are optional because the LEFT JOIN gives NULL project
// columns when the entry's project id has no project; readRDAuxLedgerJournalRows turns NULL texts
// into empty ones and NULL amounts into default decimals.
struct ledgerJournalQueryRow {
  uint64_t id = 0;
  std::optional<uint64_t> project_id;
  std::optional<std::string> project_code;
  std::optional<std::string> project_name;
  std::optional<std::string> project_status;
  std::optional<std::string> account_code;
  std::optional<std::string> entry_date;
  std::optional<std::string> voucher_no;
  std::optional<std::string> summary;
  std::optional<Decimal> debit;
  std::optional<Decimal> credit;
  static const orm::Table<ledgerJournalQueryRow>& Schema() {
    using R = ledgerJournalQueryRow;
    // The column names are the aliases in the Select of readRDAuxLedgerJournalRows; a column added
    // or renamed there must be changed here too.
    static const auto t = orm::Table<R>("rd_aux_ledger_journal")
                              .Col("id", &R::id)
                              .Col("project_id", &R::project_id)
                              .Col("project_code", &R::project_code)
                              .Col("project_name", &R::project_name)
                              .Col("project_status", &R::project_status)
                              .Col("account_code", &R::account_code)
                              .Col("entry_date", &R::entry_date)
                              .Col("voucher_no", &R::voucher_no)
                              .Col("summary", &R::summary)
                              .Col("debit", &R::debit)
                              .Col("credit", &R::credit);
    return t;
  }
};

using LineField = Decimal RDAuxLedgerItem::*;
// Paired by position with kTotalFields, so both arrays must keep the same order and length.
// Swapping two entries in one of them would still compile, but would add one category's amounts to
// another's total.
constexpr LineField kLineFields[] = {
    &RDAuxLedgerItem::accounting_amount,  &RDAuxLedgerItem::tax_amount,
    &RDAuxLedgerItem::labor_amount,       &RDAuxLedgerItem::direct_input_amount,
    &RDAuxLedgerItem::depreciation_amount, &RDAuxLedgerItem::amortization_amount,
    &RDAuxLedgerItem::design_amount,      &RDAuxLedgerItem::other_amount,
    &RDAuxLedgerItem::entrusted_domestic_amount, &RDAuxLedgerItem::entrusted_overseas_amount,
};
using TotalField = Decimal RDAuxLedgerAmounts::*;
constexpr TotalField kTotalFields[] = {
    &RDAuxLedgerAmounts::accounting_amount,  &RDAuxLedgerAmounts::tax_amount,
    &RDAuxLedgerAmounts::labor_amount,       &RDAuxLedgerAmounts::direct_input_amount,
    &RDAuxLedgerAmounts::depreciation_amount, &RDAuxLedgerAmounts::amortization_amount,
    &RDAuxLedgerAmounts::design_amount,      &RDAuxLedgerAmounts::other_amount,
    &RDAuxLedgerAmounts::entrusted_domestic_amount, &RDAuxLedgerAmounts::entrusted_overseas_amount,
};

// The loop in buildRDAuxLedgers rounds the accounting and tax amounts at every addition but adds
// to the category fields without rounding. This brings the ten amounts to two decimals before the
// lines are handed on.
void normalizeRDAuxLedgerItem(RDAuxLedgerItem& line) {
  for (LineField f : kLineFields) line.*f = (line.*f).Round(2);
}

// The project members of a ledger line's source meta.
JournalSourceMeta rdAuxLedgerSourceProject(const rdAuxLedgerJournalRow& r) {
  // The texts are trimmed in the same way as the header's project code and name, so a source and
  // its ledger show the same project.
  return {{"project_id", r.ProjectID},
          {"project_code", trimmed(r.ProjectCode)},
          {"project_name", trimmed(r.ProjectName)}};
}

}  // namespace

const orm::Table<RDAuxLedger>& RDAuxLedger::Schema() {
  using H = RDAuxLedger;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto t = orm::Table<H>("rd_aux_ledger")
                            .Col("id", &H::id)
                            .Col("org_id", &H::org_id)
                            .Col("report_no", &H::report_no)
                            .Col("year", &H::year)
                            .Col("project_id", &H::project_id)
                            .Col("project_code", &H::project_code)
                            .Col("project_name", &H::project_name)
                            .Col("completion_status", &H::completion_status)
                            .Col("expense_type", &H::expense_type)
                            .Col("taxpayer_id", &H::taxpayer_id)
                            .Col("taxpayer_name", &H::taxpayer_name)
                            .Col("period", &H::period)
                            .Col("end_time", &H::end_time)
                            .Col("creator", &H::creator)
                            .Col("created_by", &H::created_by)
                            .Col("created_at", &H::created_at)
                            .Col("updated_at", &H::updated_at);
  return t;
}

const orm::Table<RDAuxLedgerItem>& RDAuxLedgerItem::Schema() {
  using I = RDAuxLedgerItem;
  static const auto t = orm::Table<I>("rd_aux_ledger_item")
                            .Col("id", &I::id)
                            .Col("report_id", &I::report_id)
                            .Col("seq", &I::seq)
                            .Col("entry_date", &I::entry_date)
                            .Col("voucher_type", &I::voucher_type)
                            .Col("voucher_no", &I::voucher_no)
                            .Col("summary", &I::summary)
                            .Col("accounting_amount", &I::accounting_amount)
                            .Col("tax_amount", &I::tax_amount)
                            .Col("labor_amount", &I::labor_amount)
                            .Col("direct_input_amount", &I::direct_input_amount)
                            .Col("depreciation_amount", &I::depreciation_amount)
                            .Col("amortization_amount", &I::amortization_amount)
                            .Col("design_amount", &I::design_amount)
                            .Col("other_amount", &I::other_amount)
                            .Col("entrusted_domestic_amount", &I::entrusted_domestic_amount)
                            .Col("entrusted_overseas_amount", &I::entrusted_overseas_amount)
                            .Col("created_at", &I::created_at)
                            .Col("updated_at", &I::updated_at);
  return t;
}

const orm::Table<RDAuxLedgerAmounts>& RDAuxLedgerAmounts::Schema() {
  using A = RDAuxLedgerAmounts;
  static const auto t = orm::Table<A>("rd_aux_ledger_amounts")
                            .Col("accounting_amount", &A::accounting_amount)
                            .Col("tax_amount", &A::tax_amount)
                            .Col("labor_amount", &A::labor_amount)
                            .Col("direct_input_amount", &A::direct_input_amount)
                            .Col("depreciation_amount", &A::depreciation_amount)
                            .Col("amortization_amount", &A::amortization_amount)
                            .Col("design_amount", &A::design_amount)
                            .Col("other_amount", &A::other_amount)
                            .Col("entrusted_domestic_amount", &A::entrusted_domestic_amount)
                            .Col("entrusted_overseas_amount", &A::entrusted_overseas_amount);
  return t;
}

// Writes an object with the members "report", "items" and "total", in that order. A ledger without
// lines gives an empty array, not a missing member.
void WriteDetail(json::Writer& w, const RDAuxReportDetail& d) {
  w.BeginObject().Key("report");
  WritePayload(w, d.report);
  w.Key("items").BeginArray();
  for (const auto& it : d.items) WritePayload(w, it);
  w.EndArray().Key("total");
  WritePayload(w, d.total);
  w.EndObject();
}

// Identifies a voucher line within one ledger. The separator keeps neighbouring texts apart:
// voucher "1" with summary "23" and voucher "12" with summary "3" would otherwise both read "123".
// GenerateRDAux stores the result as the row key, and buildRDAuxLedgers merges journal rows on the
// same text.
std::string buildRDAuxLedgerItemKey(std::string_view entry_date, std::string_view voucher_no,
                                    std::string_view summary) {
  return fmt::format("{}\x1f{}\x1f{}", utils::TrimSpace(entry_date), utils::TrimSpace(voucher_no),
                     utils::TrimSpace(summary));
}

void applyRDAuxLedgerItemBucket(RDAuxLedgerItem& line, std::string_view bucket,
                                const Decimal& amount) {
  // A bucket text that rdAuxBucketField does not know leaves the line unchanged, without an error.
  if (Decimal* f = rdAuxBucketField(line, bucket)) *f += amount;
}

// Sums the lines column by column, taking entry i of kLineFields into entry i of kTotalFields and
// rounding to two decimals after every addition. No lines give default amounts.
RDAuxLedgerAmounts buildRDAuxLedgerTotals(const std::vector<RDAuxLedgerItem>& lines) {
  RDAuxLedgerAmounts t;
  for (const RDAuxLedgerItem& l : lines) {
    for (size_t i = 0; i < std::size(kTotalFields); ++i) {
      t.*kTotalFields[i] = (t.*kTotalFields[i] + l.*kLineFields[i]).Round(2);
    }
  }
  return t;
}

// Reads the journal entries under the company's R&D root accounts. The database narrows the rows
// by company, year and account prefix, and the loop then checks year and account again on the
// exact texts. The year is used as a plain prefix of the entry date and is not validated here;
// GenerateRDAux does that before it calls down to this point.
std::vector<rdAuxLedgerJournalRow> readRDAuxLedgerJournalRows(UseCase& uc, const Ctx& ctx,
                                                              uint64_t org_id,
                                                              std::string_view year,
                                                              std::optional<uint64_t> project_id) {
  std::vector<rdAuxLedgerJournalRow> out;
  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, uc.db(), org_id);
  // Without root accounts there is nothing that counts as an R&D line, so the answer is empty and
  // the journal is not queried.
  if (roots.empty()) return out;
  auto q = orm::From<model::JournalEntry>(ctx, uc.db())
               .As("j")
               .Select("j.id AS id, j.project_id AS project_id, p.code AS project_code, "
                       "p.name AS project_name, p.status AS project_status, "
                       "j.account_code AS account_code, j.entry_date AS entry_date, "
                       "j.voucher_no AS voucher_no, j.summary AS summary, j.debit AS debit, "
                       "j.credit AS credit")
               .Joins("LEFT JOIN projects p ON p.id = j.project_id")
               .Where("j.org_id = ? AND j.project_id IS NOT NULL AND j.project_id <> 0 AND "
                      "j.entry_date LIKE ?",
                      org_id, std::string(year) + "%");
  ucbase::ApplyCodePrefixFilter(q, "j.account_code", roots);
  // A project id of 0 means the same as none: the lines of the company's projects are read
  // together.
  if (project_id && *project_id != 0) q.Where("j.project_id = ?", *project_id);
  std::vector<ledgerJournalQueryRow> raw;
  q.Scan(raw);
  out.reserve(raw.size());
  for (ledgerJournalQueryRow& r : raw) {
    // LIKE may ignore letter case or blanks: the exact texts decide.
    std::string date = r.entry_date ? std::move(*r.entry_date) : std::string();
    // The text is moved out of the row here and into the result below, once the checks have
    // passed; r.account_code must not be read after this.
    std::string code = r.account_code ? std::move(*r.account_code) : std::string();
    // The date is compared untrimmed, so it has to begin with the year itself: for "2024",
    // "2024-03-05" passes and " 2024-03-05" does not. A NULL date has become an empty text and is
    // dropped as well.
    if (date.compare(0, year.size(), year) != 0 || !hasCodePrefix(code, roots)) continue;
    const auto take = [](std::optional<std::string>& v) { return v ? std::move(*v) : std::string(); };
    rdAuxLedgerJournalRow& j = out.emplace_back();
    j.ID = r.id;
    j.ProjectID = r.project_id.value_or(0);
    j.ProjectCode = take(r.project_code);
    j.ProjectName = take(r.project_name);
    j.ProjectStatus = take(r.project_status);
    j.AccountCode = std::move(code);
    j.EntryDate = std::move(date);
    j.VoucherNo = take(r.voucher_no);
    j.Summary = take(r.summary);
    j.Amount = journalLineAmount(r.debit.value_or(Decimal()), r.credit.value_or(Decimal()));
  }
  return out;
}

// Orders the lines by project code and name, then entry date, voucher number, summary, account
// code and id. buildRDAuxLedgers relies on this order to meet a project's lines together and to
// number its ledgers and lines by first appearance.
std::vector<rdAuxLedgerJournalRow> findRDAuxLedgerJournalRows(UseCase& uc, const Ctx& ctx,
                                                              uint64_t org_id,
                                                              std::string_view year,
                                                              std::optional<uint64_t> project_id) {
  std::vector<rdAuxLedgerJournalRow> out = readRDAuxLedgerJournalRows(uc, ctx, org_id, year, project_id);
  // Project code and name lead the order and repeat over thousands of lines: they are
  // ranked once per project (one project id has one code and name), and the lines
  // compare by rank and then by their own texts.
  std::unordered_map<uint64_t, uint32_t> rank_of;  // by project id
  std::vector<uint32_t> firsts;                    // a line of each project
  for (uint32_t i = 0; i < out.size(); ++i) {
    // The 0 is a placeholder until the ranks are given out below. The insertion succeeds just for
    // the first line of a project, which makes that line the project's representative in firsts.
    if (rank_of.try_emplace(out[i].ProjectID, 0).second) firsts.push_back(i);
  }
  const auto name_less = [&](uint32_t a, uint32_t b) {
    return std::tie(out[a].ProjectCode, out[a].ProjectName) <
           std::tie(out[b].ProjectCode, out[b].ProjectName);
  };
  std::sort(firsts.begin(), firsts.end(), name_less);
  uint32_t rank = 0;
  for (size_t k = 0; k < firsts.size(); ++k) {
    // The rank grows only when code or name really differs from the one before. Codes A1, A1 and
    // B2 with equal names get ranks 0, 0 and 1, so two project ids with the same code and name
    // share a rank and their lines are mixed by date, as a direct comparison of the texts would
    // do.
    if (k > 0 && name_less(firsts[k - 1], firsts[k])) ++rank;
    rank_of[out[firsts[k]].ProjectID] = rank;
  }
  // Holds the rank of each line by its position in out, which is why the comparison below works
  // with positions instead of records.
  std::vector<uint32_t> ranks(out.size());
  for (size_t i = 0; i < out.size(); ++i) ranks[i] = rank_of[out[i].ProjectID];
  sortRecordsByPosition(out, [&](uint32_t x, uint32_t y) {
    const rdAuxLedgerJournalRow& a = out[x];
    const rdAuxLedgerJournalRow& b = out[y];
    // The id comes last so that lines with the same texts and account still have a fixed order,
    // and repeated runs list their sources alike.
    return std::tie(ranks[x], a.EntryDate, a.VoucherNo, a.Summary, a.AccountCode, a.ID) <
           std::tie(ranks[y], b.EntryDate, b.VoucherNo, b.Summary, b.AccountCode, b.ID);
  });
  return out;
}

// Groups the ordered journal rows into one ledger per project and expense type, and within it into
// one line per trimmed date, voucher number and summary. Nothing is saved here: headers go into
// ledgers, while lines and sources go into two maps under the same ledger key. Year, company,
// taxpayer and creator are left for GenerateRDAux to fill in. A ledger is created when its first
// counted, non-zero row arrives, so none is without lines.
rdAuxLedgerBuild buildRDAuxLedgers(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                   std::string_view year, std::optional<uint64_t> project_id) {
  rdAuxLedgerBuild b;
  const std::vector<rdAuxLedgerJournalRow> rows =
      findRDAuxLedgerJournalRows(uc, ctx, org_id, year, project_id);
  if (rows.empty()) return b;
  const rdAuxSummarySubjectLookup lookup = findRDAuxSummarySubjectLookup(uc, ctx, org_id);
  // Remembers the class of an account code, including classes that are not counted, so that the
  // subject path is built and classified once per code. last_class points into this map, whose
  // entries do not move when others are added.
  std::map<std::string, rdAuxSummaryClass, std::less<>> classes;  // by account code
  // One ledger in the making: its lines in order of appearance, each line's sources.
  struct building {
    // An index and not a pointer, because b.ledgers may reallocate as it grows. It is valid until
    // the headers are sorted at the end, after which it must not be used.
    size_t at = 0;  // in b.ledgers
    std::vector<RDAuxLedgerItem> lines;
    // Runs parallel to lines: sources[i] belongs to lines[i]. Every step that adds or reorders one
    // has to do the same to the other.
    std::vector<std::vector<aggregateReportRowSourceInput>> sources;
    std::unordered_map<std::string, size_t> line_at;  // by line key
    JournalSourceMeta project;  // the same for every source of the ledger
  };
  std::map<std::pair<uint64_t, std::string>, building> ledgers;  // by project and expense type
  // The lines come by project, and mostly several of one account in a row: the ledger of
  // the previous line is reused while project and account class stay, without a key
  // built and looked up per line. Map entries stay in place, so the pointers hold.
  uint64_t last_project = 0;
  const rdAuxSummaryClass* last_class = nullptr;
  building* last_ledger = nullptr;
  std::string line_key;
  for (const rdAuxLedgerJournalRow& r : rows) {
    // Each row is rounded before it is tested and added, so a row of 0.004 becomes 0.00 and is
    // skipped, and three such rows still add nothing. Rows that cancel out later are different:
    // 100.00 and -100.00 on one voucher line leave a line of zero with both sources.
    const Decimal amount = r.Amount.Round(2);
    if (amount.IsZero()) continue;
    auto c = classes.find(r.AccountCode);
    if (c == classes.end()) {
      c = classes.emplace(r.AccountCode,
                          classifyRDAuxSummarySubject(buildRDAuxSummarySubjectPath(r.AccountCode, lookup)))
              .first;
    }
    if (!c->second.counted()) continue;
    const std::string_view date = utils::TrimSpace(r.EntryDate);
    bool fresh = false;
    // Two account codes have separate entries in classes even when their expense type is the same,
    // so a change of account leads to a lookup, which then finds the existing ledger. The project
    // is compared too, because projects sharing a code and name can alternate from line to line.
    if (last_ledger == nullptr || last_project != r.ProjectID || last_class != &c->second) {
      auto lit = ledgers.try_emplace({r.ProjectID, c->second.expense_type});
      fresh = lit.second;
      last_ledger = &lit.first->second;
      last_project = r.ProjectID;
      last_class = &c->second;
    }
    building& l = *last_ledger;
    // The header takes its texts from the first row of the ledger; later rows can only move
    // end_time forward.
    if (fresh) {
      l.at = b.ledgers.size();
      RDAuxLedger& h = b.ledgers.emplace_back();
      h.project_id = r.ProjectID;
      h.project_code = trimmed(r.ProjectCode);
      h.project_name = trimmed(r.ProjectName);
      h.completion_status = rdAuxCompletionStatus(r.ProjectStatus);
      h.expense_type = c->second.expense_type;
      h.end_time = std::string(date);
      l.project = rdAuxLedgerSourceProject(r);
    } else if (date > b.ledgers[l.at].end_time) {
      b.ledgers[l.at].end_time = std::string(date);
    }
    // The text of buildRDAuxLedgerItemKey, built in one reused buffer.
    const std::string_view voucher = utils::TrimSpace(r.VoucherNo);
    const std::string_view summary = utils::TrimSpace(r.Summary);
    // This must stay identical to what buildRDAuxLedgerItemKey returns, since the stored row key
    // comes from that function; otherwise lines could be merged by one rule and stored under
    // another.
    line_key.assign(date).append(1, '\x1f').append(voucher).append(1, '\x1f').append(summary);
    // For a new key the stored value is the index of the line appended just below. For a known key
    // the offered size is ignored and the existing index comes back.
    auto [pit, new_line] = l.line_at.try_emplace(line_key, l.lines.size());
    if (new_line) {
      RDAuxLedgerItem& item = l.lines.emplace_back();
      item.entry_date = std::string(date);
      item.voucher_no = std::string(voucher);
      item.summary = std::string(summary);
      l.sources.emplace_back();
    }
    RDAuxLedgerItem& item = l.lines[pit->second];
    item.accounting_amount = (item.accounting_amount + amount).Round(2);
    // Accounting and tax amount both take the full row amount, whatever the category. Rows of
    // 100.00 for labor and 50.00 for direct input with the same date, voucher and summary give one
    // line with 150.00 in both, 100.00 in labor, 50.00 in direct input, and two sources.
    item.tax_amount = (item.tax_amount + amount).Round(2);
    applyRDAuxLedgerItemBucket(item, c->second.bucket, amount);
    // The source keeps the untrimmed journal texts and the row's own rounded amount, so the
    // amounts of a line's sources add up to its accounting amount.
    l.sources[pit->second].push_back(buildJournalEntrySource(r.ID, r.AccountCode, r.EntryDate,
                                                             r.VoucherNo, r.Summary, amount, l.project));
  }
  for (auto& [id, l] : ledgers) {
    for (RDAuxLedgerItem& item : l.lines) normalizeRDAuxLedgerItem(item);
    std::vector<uint32_t> order(l.lines.size());
    std::iota(order.begin(), order.end(), 0u);
    // The rows were ordered by their untrimmed texts, so the order of appearance may be wrong for
    // the trimmed ones: voucher " 9" sorts before "1", but "9" belongs after it. Positions are
    // sorted instead of lines so that the sources can follow in the same order.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      const RDAuxLedgerItem& a = l.lines[x];
      const RDAuxLedgerItem& z = l.lines[y];
      return std::tie(a.entry_date, a.voucher_no, a.summary) <
             std::tie(z.entry_date, z.voucher_no, z.summary);
    });
    // GenerateRDAux finds the lines again by building this key from the header. Both places have
    // to use the same function with the same project and expense type, because looking up another
    // key with operator[] would quietly yield a ledger without lines.
    const std::string key = buildRDAuxLedgerReportKey(id.first, id.second);
    std::vector<RDAuxLedgerItem>& lines = b.lines[key];
    std::vector<std::vector<aggregateReportRowSourceInput>>& sources = b.sources[key];
    lines.reserve(order.size());
    sources.reserve(order.size());
    for (uint32_t i : order) {
      lines.push_back(std::move(l.lines[i]));
      sources.push_back(std::move(l.sources[i]));
    }
  }
  // Puts the headers in the order in which they are saved and returned. Ledgers equal in code,
  // name and expense type keep their order of first appearance. The maps are found by key, so
  // moving the headers does not affect them.
  std::stable_sort(b.ledgers.begin(), b.ledgers.end(), [](const auto& x, const auto& y) {
    return std::tie(x.project_code, x.project_name, x.expense_type) <
           std::tie(y.project_code, y.project_name, y.expense_type);
  });
  return b;
}

// Checks year, company and, for a single project, the user's grant, then builds the ledgers in
// memory and saves them in one transaction. Stored ledgers are matched by project and expense
// type: a match is rewritten, a new one is added, and a stored one without a counterpart is
// deleted. The result holds the new headers and the id of the ledger to show first.
RDAuxGenerateResult GenerateRDAux(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                  std::optional<uint64_t> org_id,
                                  std::optional<uint64_t> project_id, std::string_view year_text,
                                  std::optional<uint64_t> preferred_project_id,
                                  std::string_view preferred_expense_type) {
  const std::string year = normalizeReportYear(uc, year_text);
  if (!validReportYear(year)) throw ucbase::ValidationError("年份格式错误");
  const OrganizationHead org = findOrganization(uc, ctx, org_id);
  const bool one_project = project_id && *project_id != 0;
  // One project's ledgers show its people's and suppliers' costs line by line: the same
  // grant as the project itself. All-project runs stay with the module key.
  if (one_project) requireProjectGrant(uc, ctx, user_id, org.id, *project_id);

  rdAuxLedgerBuild b = buildRDAuxLedgers(uc, ctx, org.id, year, one_project ? project_id : std::nullopt);
  // This stops the run before anything is written, so a year without countable lines leaves the
  // ledgers stored earlier as they are. It also guarantees the front element used for target_id
  // further down.
  if (b.ledgers.empty()) {
    throw ucbase::ValidationError(one_project ? fmt::format("所选项目在 {} 年暂无研发支出序时账", year)
                                              : fmt::format("{} 年暂无研发支出序时账", year));
  }
  const std::string creator = findUserName(uc, ctx, user_id);
  // Completes the headers with the fields the build leaves blank. It has to come before the
  // transaction, where the headers are passed on for saving.
  for (RDAuxLedger& h : b.ledgers) {
    h.org_id = org.id;
    h.year = year;
    h.taxpayer_id = trimmed(org.credit_code);
    h.taxpayer_name = trimmed(org.name);
    h.period = year + "年1月-12月";
    h.creator = creator;
  }

  // Declared outside the transaction because the files are removed after it has ended. If the
  // transaction throws, the removal below is not reached, and reports that still exist keep their
  // attachments.
  std::vector<std::string> files;
  uc.db().Transaction(ctx, [&](sql::Tx& tx) {
    auto q = orm::From<model::AggregateReport>(ctx, tx)
                 .Select("id, project_id, expense_type, report_type, period_value, org_id")
                 .Where("org_id = ? AND report_type = ? AND period_value = ?", org.id,
                        std::string(kLedgerType), year);
    // This filter also limits the deletion below: a one-project run sees that project's ledgers
    // alone and therefore cannot delete those of another.
    if (one_project) q.Where("project_id = ?", *project_id);
    q.Order("id asc");
    std::vector<model::AggregateReport> stored = q.Find();
    std::map<std::string, uint64_t> by_key;
    for (const model::AggregateReport& s : stored) {
      // The rows come by ascending id and try_emplace keeps the first, so the oldest of several
      // ledgers with one key is the one rewritten. With ids 7 and 12 under the same key, 7 is
      // reused, while 12 is not among the saved ids and is deleted as stale.
      by_key.try_emplace(buildRDAuxLedgerReportKey(s.project_id, s.expense_type), s.id);
    }
    std::set<uint64_t> saved;
    for (RDAuxLedger& h : b.ledgers) {
      const std::string key = buildRDAuxLedgerReportKey(h.project_id, h.expense_type);
      aggregateReportInput in = newReportInput(kLedgerType, org.id, year, creator, user_id, h);
      if (auto it = by_key.find(key); it != by_key.end()) in.TargetID = it->second;
      in.ProjectID = h.project_id;
      in.ProjectCode = h.project_code;
      in.ProjectName = h.project_name;
      in.ExpenseType = h.expense_type;
      std::vector<RDAuxLedgerItem>& lines = b.lines[key];
      std::vector<std::vector<aggregateReportRowSourceInput>>& srcs = b.sources[key];
      in.Rows.reserve(lines.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        aggregateReportRowInput& r = in.Rows.emplace_back();
        // The texts are already trimmed, so this gives the same key on which the journal rows were
        // merged, one per line within the ledger.
        r.RowKey = buildRDAuxLedgerItemKey(lines[i].entry_date, lines[i].voucher_no, lines[i].summary);
        r.ItemPtr = Payload(lines[i]);
        // The sources are moved out, so b.sources must not be read for this ledger afterwards.
        r.Sources = std::move(srcs[i]);
      }
      saved.insert(uc.saveAggregateReport(ctx, tx, std::move(in)).id);
    }
    std::vector<uint64_t> stale;
    for (const model::AggregateReport& s : stored) {
      // Whatever was stored for this selection and not written in this run goes, such as a ledger
      // whose rows have all been moved to another expense type.
      if (!saved.count(s.id)) stale.push_back(s.id);
    }
    if (!stale.empty()) files = uc.deleteAggregateReportsByIDs(ctx, tx, stale, org.id);
  });
  if (!files.empty()) uc.removeReportAttachmentFiles(ctx, files);

  RDAuxGenerateResult res;
  const std::string preferred_type = trimmed(preferred_expense_type);
  // The preference counts only when both project and expense type are given; one alone falls
  // through to the first ledger.
  if (preferred_project_id && *preferred_project_id != 0 && !preferred_type.empty()) {
    for (const RDAuxLedger& h : b.ledgers) {
      if (h.project_id == preferred_project_id && h.expense_type == preferred_type) {
        res.target_id = h.id;
        break;
      }
    }
  }
  // No preference, or one that matches no ledger of this run, leads to the first ledger in sorted
  // order. This has to be read before the headers are moved into the result.
  if (res.target_id == 0) res.target_id = b.ledgers.front().id;
  res.reports = std::move(b.ledgers);
  return res;
}

std::vector<RDAuxLedger> ListRDAux(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDAuxLedger>(ctx, org_id, kLedgerType);
}

RDAuxReportDetail GetRDAux(UseCase& uc, const Ctx& ctx, std::optional<uint64_t> org_id,
                           uint64_t id) {
  // Without a company this is the not-found answer of every get.
  auto d = uc.getAggregateReportDetail<RDAuxLedger, RDAuxLedgerItem>(ctx, org_id, kLedgerType, id);
  RDAuxReportDetail out;
  // The totals are not read from storage but summed from the lines, and this must happen before
  // the lines are moved out of d below.
  out.total = buildRDAuxLedgerTotals(d.items);
  out.report = std::move(d.report);
  out.items = std::move(d.items);
  return out;
}

}  // namespace tamrel::reporting
