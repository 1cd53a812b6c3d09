// The yearly R&D auxiliary summary: one row per project and expense type with the
// year's journal amounts in the eight categories, and the company-wide caps of other
// related costs and overseas entrustment spread back over the rows.
#include <algorithm>
#include <set>
#include <tuple>

#include "internal/usecase/reporting/lookup.hpp"
#include "internal/usecase/reporting/rd_aux.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

// Key under which the report is saved, looked up, listed and fetched. The four uses must agree,
// and reports stored under an older value would no longer be found.
constexpr std::string_view kSummaryType = "rd_aux_summary";

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// The ledgers' journal lines of the year, in the summary's order: by project id first.
std::vector<rdAuxLedgerJournalRow> findRDAuxSummaryJournalRows(UseCase& uc, const Ctx& ctx,
                                                               uint64_t org_id,
                                                               const std::string& year) {
  std::vector<rdAuxLedgerJournalRow> out =
      readRDAuxLedgerJournalRows(uc, ctx, org_id, year, std::nullopt);
  // The id comes last in the key, so lines that are equal in everything else still get a fixed
  // order. This order carries through to the sources of a row and decides which of two tied rows
  // comes first after the final stable sort.
  sortRecordsByKey(out, [](const auto& a, const auto& b) {
    return std::tie(a.ProjectID, a.EntryDate, a.VoucherNo, a.Summary, a.AccountCode, a.ID) <
           std::tie(b.ProjectID, b.EntryDate, b.VoucherNo, b.Summary, b.AccountCode, b.ID);
  });
  return out;
}

// The company's projects of the lines, by id.
std::map<uint64_t, model::Project> findRDAuxSummaryProjects(
    UseCase& uc, const Ctx& ctx, uint64_t org_id, const std::vector<rdAuxLedgerJournalRow>& rows) {
  // A project usually has many lines; the set reduces them to one id per project for the query.
  std::set<uint64_t> ids;
  for (const auto& r : rows) ids.insert(r.ProjectID);
  return findOrgProjects(uc, ctx, org_id, std::vector<uint64_t>(ids.begin(), ids.end()));
}

using Field = Decimal RDAuxSummaryReportItem::*;

// Hands out G over the group's positions in the proportion of their basis; the last
// position takes what is left. Gives the amount handed out.
Decimal allocateRDAuxSummaryProportion(std::vector<RDAuxSummaryReportItem>& rows,
                                       const std::vector<size_t>& group, const Decimal& g_amount,
                                       Field basis, Field target) {
  // With nothing to hand out, the target fields are left untouched rather than zeroed, so the
  // caller must have cleared them beforehand.
  if (group.empty() || g_amount.Sign() <= 0) return Decimal();
  Decimal b;
  for (size_t i : group) b += rows[i].*basis;
  // Guards the division below; the basis sum is the divisor.
  if (b.Sign() <= 0) return Decimal();
  // Works in whole cents from here on, so that the shares add up to the rounded amount without a
  // stray fraction.
  Decimal remaining = g_amount.Round(2);
  for (size_t k = 0; k < group.size(); ++k) {
    RDAuxSummaryReportItem& row = rows[group[k]];
    Decimal received;
    if (k + 1 == group.size()) {
      received = remaining;
    } else {
      // The share is taken from the full amount, not from what remains, so rounding in earlier
      // rows does not shift later ones. For 1.00 over three equal rows this gives 0.33 and 0.33,
      // and the last row gets 0.34.
      received = (g_amount * (row.*basis)).Div(b, kDivisionPlaces).Round(2);
      // Several shares rounded up can exceed the amount. With 0.02 over bases 3, 3, 3 and 1, the
      // first two rows take 0.01 each and the third would take another 0.01; the cut gives it 0
      // and keeps the last row from going negative.
      if (received > remaining) received = remaining;
    }
    row.*target = received;
    remaining = (remaining - received).Round(2);
  }
  // After a full pass nothing remains, so this is the rounded amount itself. The early exits give
  // zero, which lets the caller pass the whole amount on to the other group.
  return (g_amount - remaining).Round(2);
}

// Positions of the rows of one expense type that may receive a share. Rows with a zero or negative
// basis are left out, so they neither receive anything nor reduce the divisor for the others.
// Positions keep the row order, which decides who is last and takes the rounding remainder.
std::vector<size_t> filterRDAuxSummaryIndexes(const std::vector<RDAuxSummaryReportItem>& rows,
                                              std::string_view type, Field basis) {
  std::vector<size_t> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].expense_type == type && (rows[i].*basis).Sign() > 0) out.push_back(i);
  }
  return out;
}

// Sums the basis over the chosen positions only, so the negative rows dropped by the filter do not
// count here either.
Decimal sumRDAuxSummaryBase(const std::vector<RDAuxSummaryReportItem>& rows,
                            const std::vector<size_t>& idx, Field basis) {
  Decimal s;
  for (size_t i : idx) s += rows[i].*basis;
  return s;
}

// Spreads the company amount T over the capitalised and the expensed rows with a
// positive basis; both groups together receive exactly T.
void allocateRDAuxSummaryAmount(std::vector<RDAuxSummaryReportItem>& rows, const Decimal& total,
                                Field basis, Field target) {
  if (total.Sign() <= 0) return;
  const std::vector<size_t> cap = filterRDAuxSummaryIndexes(rows, kExpenseCapitalized, basis);
  const std::vector<size_t> exp = filterRDAuxSummaryIndexes(rows, kExpenseExpensed, basis);
  const Decimal cap_base = sumRDAuxSummaryBase(rows, cap, basis);
  const Decimal exp_base = sumRDAuxSummaryBase(rows, exp, basis);
  const Decimal base = cap_base + exp_base;
  if (base.Sign() <= 0) return;
  // The split between the groups is rounded before the rows are served. For 222.22 over bases 300
  // and 150, the capitalised rows get 148.15 and the expensed rows 74.07.
  const Decimal cap_share = (total * cap_base).Div(base, kDivisionPlaces).Round(2);
  const Decimal handed = allocateRDAuxSummaryProportion(rows, cap, cap_share, basis, target);
  const Decimal exp_share = (total * exp_base).Div(base, kDivisionPlaces).Round(2);
  // Measured from what was really handed out, so if the capitalised group is empty the whole
  // amount is still available to the expensed one.
  const Decimal rest = (total - handed).Round(2);
  // Both group shares may round up at half a cent; taking the smaller value keeps the two groups
  // from exceeding the total together.
  allocateRDAuxSummaryProportion(rows, exp, std::min(exp_share, rest), basis, target);
}

// Adds one finished row to a running total. The limited amounts are summed from the rows and no
// cap is computed again, so totals match the rows to the cent. An amount field added to the row
// and the totals must be added here too, or its total stays at zero.
void addToRDAuxSummaryAmounts(RDAuxSummaryAmounts& a, const RDAuxSummaryReportItem& r) {
  const auto add = [](Decimal& into, const Decimal& v) { into = (into + v).Round(2); };
  add(a.allowed_deduction_total, r.allowed_deduction_total);
  add(a.labor_amount, r.labor_amount);
  add(a.direct_input_amount, r.direct_input_amount);
  add(a.depreciation_amount, r.depreciation_amount);
  add(a.amortization_amount, r.amortization_amount);
  add(a.design_amount, r.design_amount);
  add(a.first_five_subtotal, r.first_five_subtotal);
  add(a.other_amount, r.other_amount);
  add(a.other_limited_amount, r.other_limited_amount);
  add(a.entrusted_domestic_amount, r.entrusted_domestic_amount);
  add(a.entrusted_domestic_allowed_amount, r.entrusted_domestic_allowed_amount);
  add(a.entrusted_overseas_amount, r.entrusted_overseas_amount);
  add(a.entrusted_overseas_limited_amount, r.entrusted_overseas_limited_amount);
}

// Rows and their journal sources travel separately and are joined by key, because the rows are
// sorted after the sources have been collected.
struct summaryBuild {
  std::vector<RDAuxSummaryReportItem> items;
  // By row key (project and expense type of the row).
  std::map<std::string, std::vector<aggregateReportRowSourceInput>> sources;
};

// Turns journal lines into rows: each line is rounded, matched to a project, classified by its
// account and added to the row of its project and expense type. The caps are not applied here; the
// limited amounts and the allowed total stay unset until applyRDAuxSummaryAdjustments runs.
summaryBuild buildRDAuxSummaryItems(UseCase& uc, const Ctx& ctx, uint64_t org_id,
                                    const std::string& year) {
  summaryBuild out;
  const std::vector<rdAuxLedgerJournalRow> rows = findRDAuxSummaryJournalRows(uc, ctx, org_id, year);
  if (rows.empty()) return out;
  const std::map<uint64_t, model::Project> projects =
      findRDAuxSummaryProjects(uc, ctx, org_id, rows);
  const rdAuxSummarySubjectLookup lookup = findRDAuxSummarySubjectLookup(uc, ctx, org_id);
  // Holds positions, not pointers, since the item vector may move its elements as it grows.
  std::map<std::pair<uint64_t, std::string>, size_t> at;  // by project and expense type
  std::vector<std::vector<aggregateReportRowSourceInput>> sources;  // of each item
  std::map<std::string, rdAuxSummaryClass, std::less<>> classes;  // by account code
  // Keyed by the address of the cached class. That works because a std::map does not move its
  // elements when others are inserted.
  std::map<std::pair<size_t, const rdAuxSummaryClass*>, JournalSourceMeta> metas;
  for (const rdAuxLedgerJournalRow& r : rows) {
    // Rounding comes before adding, so a row equals the sum of its source amounts. A line of 0.004
    // becomes zero and leaves neither an amount nor a source.
    const Decimal amount = r.Amount.Round(2);
    if (amount.IsZero()) continue;
    auto p = projects.find(r.ProjectID);
    // Lines whose project is not among the company's own projects are dropped here, even if the
    // line itself belongs to the company.
    if (p == projects.end()) continue;
    auto c = classes.find(r.AccountCode);
    // The subject path is built and classified once per account code; later lines with that code
    // reuse the result.
    if (c == classes.end()) {
      c = classes.emplace(r.AccountCode,
                          classifyRDAuxSummarySubject(buildRDAuxSummarySubjectPath(r.AccountCode, lookup)))
              .first;
    }
    // Accounts without a category create no row, so a project with only such lines does not appear
    // in the report.
    if (!c->second.counted()) continue;
    // The candidate position is the current item count, which is right only because a fresh entry
    // is followed at once by one new item and one new source list. The two vectors must grow
    // together. A row whose lines cancel out stays in the report with zero amounts.
    auto [it, fresh] = at.try_emplace({r.ProjectID, c->second.expense_type}, out.items.size());
    if (fresh) {
      RDAuxSummaryReportItem& item = out.items.emplace_back();
      item.project_id = p->second.id;
      item.project_code = p->second.code;
      item.project_name = p->second.name;
      item.completion_status = rdAuxCompletionStatus(p->second.status);
      item.expense_type = c->second.expense_type;
      sources.emplace_back();
    }
    applyRDAuxSummaryAmountBucket(out.items[it->second], c->second.bucket, amount);
    // The meta members of the item and subject are the same for all their lines.
    auto [m, fresh_meta] = metas.try_emplace({it->second, &c->second});
    if (fresh_meta) {
      m->second = {{"project_id", p->second.id},
                   {"project_code", trimmed(p->second.code)},
                   {"project_name", trimmed(p->second.name)},
                   {"expense_type", c->second.expense_type},
                   {"summary_bucket", c->second.bucket}};
    }
    sources[it->second].push_back(buildJournalEntrySource(r.ID, r.AccountCode, r.EntryDate,
                                                          r.VoucherNo, r.Summary, amount, m->second));
  }
  // Must happen before the sort below: until then position i means the same row in both vectors,
  // and afterwards only the key links them.
  for (size_t i = 0; i < out.items.size(); ++i) {
    out.sources[buildRDAuxLedgerReportKey(out.items[i].project_id, out.items[i].expense_type)] =
        std::move(sources[i]);
  }
  // The derived fields need the complete sums, so they are filled once all lines are in. Domestic
  // entrustment counts at 80%: 200 gives 160. Other costs and entrustment stay out of the first
  // five subtotal because they have their own limits, which are partly based on it.
  for (RDAuxSummaryReportItem& it : out.items) {
    for (Field f : {&RDAuxSummaryReportItem::labor_amount, &RDAuxSummaryReportItem::direct_input_amount,
                    &RDAuxSummaryReportItem::depreciation_amount,
                    &RDAuxSummaryReportItem::amortization_amount, &RDAuxSummaryReportItem::design_amount,
                    &RDAuxSummaryReportItem::other_amount,
                    &RDAuxSummaryReportItem::entrusted_domestic_amount,
                    &RDAuxSummaryReportItem::entrusted_overseas_amount}) {
      it.*f = (it.*f).Round(2);
    }
    it.entrusted_domestic_allowed_amount = (it.entrusted_domestic_amount * kDecimal08()).Round(2);
    it.first_five_subtotal = (it.labor_amount + it.direct_input_amount + it.depreciation_amount +
                              it.amortization_amount + it.design_amount)
                                 .Round(2);
  }
  // Final order: project code, project name, expense type, by bytes.
  std::stable_sort(out.items.begin(), out.items.end(), [](const auto& x, const auto& y) {
    return std::tie(x.project_code, x.project_name, x.expense_type) <
           std::tie(y.project_code, y.project_name, y.expense_type);
  });
  return out;
}

}  // namespace

// Only "accepted", after trimming and in exactly this spelling, counts as finished; other
// statuses, the empty one included, give the unfinished label.
std::string rdAuxCompletionStatus(std::string_view project_status) {
  return utils::TrimSpace(project_status) == "accepted" ? "已完成" : "未完成";
}

const orm::Table<RDAuxSummaryReport>& RDAuxSummaryReport::Schema() {
  using H = RDAuxSummaryReport;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. C++ makes this first initialisation thread-safe.
  static const auto t = orm::Table<H>("rd_aux_summary_report")
                            .Col("id", &H::id)
                            .Col("org_id", &H::org_id)
                            .Col("report_no", &H::report_no)
                            .Col("year", &H::year)
                            .Col("taxpayer_id", &H::taxpayer_id)
                            .Col("taxpayer_name", &H::taxpayer_name)
                            .Col("period", &H::period)
                            .Col("generated_by", &H::generated_by)
                            .Col("created_by", &H::created_by)
                            .Col("created_at", &H::created_at)
                            .Col("updated_at", &H::updated_at);
  return t;
}

const orm::Table<RDAuxSummaryReportItem>& RDAuxSummaryReportItem::Schema() {
  using I = RDAuxSummaryReportItem;
  static const auto t =
      orm::Table<I>("rd_aux_summary_report_item")
          .Col("id", &I::id)
          .Col("report_id", &I::report_id)
          .Col("seq", &I::seq)
          .Col("project_id", &I::project_id)
          .Col("project_code", &I::project_code)
          .Col("project_name", &I::project_name)
          .Col("completion_status", &I::completion_status)
          .Col("expense_type", &I::expense_type)
          .Col("allowed_deduction_total", &I::allowed_deduction_total)
          .Col("labor_amount", &I::labor_amount)
          .Col("direct_input_amount", &I::direct_input_amount)
          .Col("depreciation_amount", &I::depreciation_amount)
          .Col("amortization_amount", &I::amortization_amount)
          .Col("design_amount", &I::design_amount)
          .Col("first_five_subtotal", &I::first_five_subtotal)
          .Col("other_amount", &I::other_amount)
          .Col("other_limited_amount", &I::other_limited_amount)
          .Col("entrusted_domestic_amount", &I::entrusted_domestic_amount)
          .Col("entrusted_domestic_allowed_amount", &I::entrusted_domestic_allowed_amount)
          .Col("entrusted_overseas_amount", &I::entrusted_overseas_amount)
          .Col("entrusted_overseas_limited_amount", &I::entrusted_overseas_limited_amount)
          .Col("created_at", &I::created_at)
          .Col("updated_at", &I::updated_at);
  return t;
}

// Repeats the amount columns of the item under the same names, so an amount reads alike in a row
// and in a total. A new amount field has to be mapped in both schemas.
const orm::Table<RDAuxSummaryAmounts>& RDAuxSummaryAmounts::Schema() {
  using A = RDAuxSummaryAmounts;
  static const auto t =
      orm::Table<A>("rd_aux_summary_amounts")
          .Col("allowed_deduction_total", &A::allowed_deduction_total)
          .Col("labor_amount", &A::labor_amount)
          .Col("direct_input_amount", &A::direct_input_amount)
          .Col("depreciation_amount", &A::depreciation_amount)
          .Col("amortization_amount", &A::amortization_amount)
          .Col("design_amount", &A::design_amount)
          .Col("first_five_subtotal", &A::first_five_subtotal)
          .Col("other_amount", &A::other_amount)
          .Col("other_limited_amount", &A::other_limited_amount)
          .Col("entrusted_domestic_amount", &A::entrusted_domestic_amount)
          .Col("entrusted_domestic_allowed_amount", &A::entrusted_domestic_allowed_amount)
          .Col("entrusted_overseas_amount", &A::entrusted_overseas_amount)
          .Col("entrusted_overseas_limited_amount", &A::entrusted_overseas_limited_amount);
  return t;
}

// Writes one object with "report", "items" and "summary", the last holding "capitalized",
// "expensed" and "total". A report without rows gives an empty array for "items". The two closing
// calls at the end belong to the summary and to the outer object.
void WriteDetail(json::Writer& w, const RDAuxSummaryReportDetail& d) {
  w.BeginObject().Key("report");
  WritePayload(w, d.report);
  w.Key("items").BeginArray();
  for (const auto& it : d.items) WritePayload(w, it);
  w.EndArray().Key("summary").BeginObject().Key("capitalized");
  WritePayload(w, d.summary.capitalized);
  w.Key("expensed");
  WritePayload(w, d.summary.expensed);
  w.Key("total");
  WritePayload(w, d.summary.total);
  w.EndObject().EndObject();
}

void applyRDAuxSummaryAmountBucket(RDAuxSummaryReportItem& row, std::string_view bucket,
                                   const Decimal& amount) {
  // A bucket name without a matching field gives a null pointer, and the amount is then ignored
  // without an error.
  if (Decimal* f = rdAuxBucketField(row, bucket)) *f += amount;
}

// Works out the two company-wide caps and the allowed total of the rows. It needs the subtotals
// and the allowed domestic amounts to be filled, and the rows to be in their final order.
void applyRDAuxSummaryAdjustments(std::vector<RDAuxSummaryReportItem>& rows) {
  Decimal f, o, d, v;
  for (const auto& r : rows) {
    f += r.first_five_subtotal;
    o += r.other_amount;
    d += r.entrusted_domestic_allowed_amount;
    v += r.entrusted_overseas_amount;
  }
  // Spreading writes only to rows with a positive basis. Clearing first gives the others a
  // definite zero and lets the function run again on the same rows with the same result.
  for (auto& r : rows) {
    r.other_limited_amount = Decimal();
    r.entrusted_overseas_limited_amount = Decimal();
  }
  // Other costs may make up at most 10% of the sum of themselves and the first five, hence 0.1 ÷
  // 0.9. For a subtotal of 2000 the limit is 222.22, which is 10% of 2222.22.
  const Decimal limit = (f * kDecimal01()).Div(kDecimal09(), kDivisionPlaces);
  const Decimal allowed_other = std::min(o, limit).Round(2);
  allocateRDAuxSummaryAmount(rows, allowed_other, &RDAuxSummaryReportItem::other_amount,
                             &RDAuxSummaryReportItem::other_limited_amount);
  // Uses the other costs after their own cap, so that cap must be settled first. With 2000, 222.22
  // and 160 the limit is 1588.15; 80% of an overseas sum of 400 is 320, and the smaller value
  // counts.
  const Decimal overseas_limit = (f + allowed_other + d) * kDecimalTwoThirds();
  const Decimal overseas_80 = v * kDecimal08();
  const Decimal allowed_overseas = std::min(overseas_limit, overseas_80).Round(2);
  allocateRDAuxSummaryAmount(rows, allowed_overseas, &RDAuxSummaryReportItem::entrusted_overseas_amount,
                             &RDAuxSummaryReportItem::entrusted_overseas_limited_amount);
  for (auto& r : rows) {
    r.other_limited_amount = r.other_limited_amount.Round(2);
    r.entrusted_overseas_limited_amount = r.entrusted_overseas_limited_amount.Round(2);
    // Takes the limited amounts, never the booked ones, for other costs and overseas entrustment.
    r.allowed_deduction_total = (r.first_five_subtotal + r.other_limited_amount +
                                 r.entrusted_domestic_allowed_amount + r.entrusted_overseas_limited_amount)
                                    .Round(2);
  }
}

// A row with neither of the two expense types counts in the total alone. The same function serves
// generating and reading, so both answers show the same sums for the same rows.
RDAuxSummaryTotals buildRDAuxSummaryTotals(const std::vector<RDAuxSummaryReportItem>& rows) {
  RDAuxSummaryTotals t;
  for (const auto& r : rows) {
    addToRDAuxSummaryAmounts(t.total, r);
    if (r.expense_type == kExpenseCapitalized) addToRDAuxSummaryAmounts(t.capitalized, r);
    else if (r.expense_type == kExpenseExpensed) addToRDAuxSummaryAmounts(t.expensed, r);
  }
  return t;
}

// Checks the year, then the company, then builds the rows, and writes only when there is something
// to save. Running it again for the same company and year rewrites the existing report instead of
// adding a second one.
RDAuxSummaryReportDetail GenerateRDAuxSummary(UseCase& uc, const Ctx& ctx, uint64_t user_id,
                                              std::optional<uint64_t> org_id,
                                              std::string_view year_text) {
  const std::string year = normalizeReportYear(uc, year_text);
  if (!validReportYear(year)) throw ucbase::ValidationError("年份格式错误");
  const OrganizationHead org = findOrganization(uc, ctx, org_id);

  summaryBuild b = buildRDAuxSummaryItems(uc, ctx, org.id, year);
  // Also reached when the year has lines but none of them counts, for example when all are zero or
  // without a category.
  if (b.items.empty()) throw ucbase::ValidationError(year + " 年暂无研发支出序时账");
  applyRDAuxSummaryAdjustments(b.items);
  // Numbers start at 1 and follow the sorted order, so this has to come after the build.
  for (size_t i = 0; i < b.items.size(); ++i) b.items[i].seq = static_cast<int>(i + 1);

  RDAuxSummaryReport header;
  header.org_id = org.id;
  header.year = year;
  header.taxpayer_id = trimmed(org.credit_code);
  header.taxpayer_name = trimmed(org.name);
  header.period = year + "年1月-12月";
  header.generated_by = findUserName(uc, ctx, user_id);

  // The header receives its stored id through this input during the save, so it must stay in place
  // until the transaction is over.
  aggregateReportInput in =
      newReportInput(kSummaryType, org.id, year, header.generated_by, user_id, header);
  in.Rows.reserve(b.items.size());
  for (RDAuxSummaryReportItem& item : b.items) {
    aggregateReportRowInput& r = in.Rows.emplace_back();
    r.RowKey = buildRDAuxLedgerReportKey(item.project_id, item.expense_type);
    r.ItemPtr = Payload(item);
    // Rows are unique per project and expense type, so a source list is moved out once and not
    // missed by another row.
    r.Sources = std::move(b.sources[r.RowKey]);
  }
  // Looking up the existing report and saving over it share one transaction, so a failure in the
  // save does not leave half of the new report behind.
  uc.db().Transaction(ctx, [&](sql::Tx& tx) {
    in.TargetID = uc.findAggregateReportID(ctx, tx, org.id, kSummaryType, year, std::nullopt, "");
    uc.saveAggregateReport(ctx, tx, std::move(in));
  });
  RDAuxSummaryReportDetail d;
  d.report = std::move(header);
  // Has to precede the move of the items on the next line, which would leave nothing to sum.
  d.summary = buildRDAuxSummaryTotals(b.items);
  d.items = std::move(b.items);
  return d;
}

// Gives the report headers only; rows and totals come from GetRDAuxSummary.
std::vector<RDAuxSummaryReport> ListRDAuxSummary(UseCase& uc, const Ctx& ctx,
                                                 std::optional<uint64_t> org_id) {
  return uc.listAggregateReportItems<RDAuxSummaryReport>(ctx, org_id, kSummaryType);
}

RDAuxSummaryReportDetail GetRDAuxSummary(UseCase& uc, const Ctx& ctx,
                                         std::optional<uint64_t> org_id, uint64_t id) {
  // Without a company this is the not-found answer of every get.
  auto d = uc.getAggregateReportDetail<RDAuxSummaryReport, RDAuxSummaryReportItem>(ctx, org_id,
                                                                                   kSummaryType, id);
  RDAuxSummaryReportDetail out;
  // Totals are not read from storage but summed again from the stored rows, and this must happen
  // before the rows are moved out.
  out.summary = buildRDAuxSummaryTotals(d.items);
  out.report = std::move(d.report);
  out.items = std::move(d.items);
  return out;
}

}  // namespace tamrel::reporting
