// What the project budget reports share: the project journal rows, the budget-subject
// classification of a subject path and the month of an entry date.
#include <array>

#include "internal/model/budget.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/usecase/rdsubject/rdsubject.hpp"
#include "internal/usecase/reporting/budget_reports.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::reporting {
namespace {

std::string trimmed(std::string_view s) { return std::string(utils::TrimSpace(s)); }

bool contains(std::string_view s, std::string_view word) {
  return s.find(word) != std::string_view::npos;
}

// One row of the journal query, as the database hands it back.
struct projectJournalQueryRow {
  uint64_t id = 0;
  // Filled from the joined project and not from the entry, so it is null when the join finds no
  // project.
  std::optional<uint64_t> project_id;
  std::string project_code;
  std::string project_name;
  std::string project_status;
  std::string account_code;
  std::string entry_date;
  std::string voucher_no;
  std::string summary;
  Decimal debit;
  Decimal credit;
  std::string cost_element_name;

  static const orm::Table<projectJournalQueryRow>& Schema() {
    using T = projectJournalQueryRow;
    // The names have to match the aliases in the Select of findProjectJournalSourceRows, because
    // Scan fills this struct from that query.
    static const auto t = orm::Table<T>("project_journal_rows")
                              .Col("id", &T::id)
                              .Col("project_id", &T::project_id)
                              .Col("project_code", &T::project_code)
                              .Col("project_name", &T::project_name)
                              .Col("project_status", &T::project_status)
                              .Col("account_code", &T::account_code)
                              .Col("entry_date", &T::entry_date)
                              .Col("voucher_no", &T::voucher_no)
                              .Col("summary", &T::summary)
                              .Col("debit", &T::debit)
                              .Col("credit", &T::credit)
                              .Col("cost_element_name", &T::cost_element_name);
    return t;
  }
};

// A run of one or two ASCII digits at `i` as a number; false when there is none.
bool readDigits(std::string_view s, size_t& i, size_t min, size_t max, int* out) {
  // Reads at most `max` digits and leaves any further ones for the next reader. On failure neither
  // `i` nor `out` is changed.
  size_t n = 0;
  int v = 0;
  while (i + n < s.size() && n < max && s[i + n] >= '0' && s[i + n] <= '9') {
    v = v * 10 + (s[i + n] - '0');
    ++n;
  }
  if (n < min) return false;
  i += n;
  *out = v;
  return true;
}

bool readLiteral(std::string_view s, size_t& i, std::string_view lit) {
  // At the end of the text substr gives an empty view, so only an empty literal matches there. `i`
  // cannot pass the end, where substr would throw, because both readers advance only over
  // characters they have matched.
  if (s.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

bool validDate(int year, int month, int day) {
  // The month has to be checked before it is used as an index below.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDays[month - 1];
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) last = 29;
  return day <= last;
}

// Hours (`hour_digits_min` to 2 digits), ":" two-digit minutes, ":" two-digit seconds
// and an optional fraction of the seconds.
bool readClock(std::string_view s, size_t& i, size_t hour_digits_min) {
  // The values are only checked against their ranges and then dropped; the caller needs just the
  // position after the clock.
  int h = 0, m = 0, sec = 0;
  if (!readDigits(s, i, hour_digits_min, 2, &h) || h > 23) return false;
  if (!readLiteral(s, i, ":") || !readDigits(s, i, 2, 2, &m) || m > 59) return false;
  if (!readLiteral(s, i, ":") || !readDigits(s, i, 2, 2, &sec) || sec > 59) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int frac = 0;
    // A dot must be followed by at least one digit. Nine digits are the most that surely fit an
    // int (999999999), so the loop below skips the rest without converting them.
    if (!readDigits(s, i, 1, 9, &frac)) return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return true;
}

struct ymd {
  int year = 0, month = 0, day = 0;
};

// Four-digit year, then month and day of one or two digits, after `sep1` and `sep2`
// (and `tail` after the day).
bool readSeparated(std::string_view s, size_t& i, std::string_view sep1, std::string_view sep2,
                   std::string_view tail, ymd* out) {
  // The && chain stops at the first part that does not fit. `i` may then stand in the middle of
  // the text, so a caller has to start again from 0 for another form.
  return readDigits(s, i, 4, 4, &out->year) && readLiteral(s, i, sep1) &&
         readDigits(s, i, 1, 2, &out->month) && readLiteral(s, i, sep2) &&
         readDigits(s, i, 1, 2, &out->day) && readLiteral(s, i, tail);
}

// Tries the accepted forms one after another and returns the first that fits, or nullopt. Both
// separators of a date must be the same, so "2024-03/05" is not read.
std::optional<ymd> parseEntryDate(std::string_view s) {
  // Each form must take the whole text.
  auto whole = [&](auto&& form) -> std::optional<ymd> {
    // Each attempt starts from 0 with a fresh date, so leftovers of a failed form cannot leak into
    // the next one.
    size_t i = 0;
    ymd d;
    // "2024-03-05 08:30:00" fits the plain date form up to position 10 of 19. The length check
    // rejects that, and the form with a clock gets its turn.
    if (form(i, d) && i == s.size() && validDate(d.year, d.month, d.day)) return d;
    return std::nullopt;
  };
  for (std::string_view sep : {"-", "/", "."}) {
    if (auto d = whole([&](size_t& i, ymd& d) { return readSeparated(s, i, sep, sep, "", &d); }))
      return d;
  }
  if (auto d = whole([&](size_t& i, ymd& d) { return readSeparated(s, i, "年", "月", "日", &d); }))
    return d;
  // The compact form, such as 20240305. Without separators month and day need exactly two digits.
  if (auto d = whole([&](size_t& i, ymd& d) {
        return readDigits(s, i, 4, 4, &d.year) && readDigits(s, i, 2, 2, &d.month) &&
               readDigits(s, i, 2, 2, &d.day);
      }))
    return d;
  for (std::string_view sep : {"-", "/"}) {
    // Seconds are required and a one-digit hour is accepted: "2024-3-5 8:30:00" is read, "2024-3-5
    // 8:30" is not. Dates with dots have no form with a clock.
    if (auto d = whole([&](size_t& i, ymd& d) {
          return readSeparated(s, i, sep, sep, " ", &d) && readClock(s, i, 1);
        }))
      return d;
  }
  // A date-time with seconds and a zone: 2024-03-05T08:30:00+08:00 or ...Z.
  return whole([&](size_t& i, ymd& d) {
    if (!readDigits(s, i, 4, 4, &d.year) || !readLiteral(s, i, "-") ||
        !readDigits(s, i, 2, 2, &d.month) || !readLiteral(s, i, "-") ||
        !readDigits(s, i, 2, 2, &d.day) || !readLiteral(s, i, "T") || !readClock(s, i, 2)) {
      return false;
    }
    if (readLiteral(s, i, "Z")) return true;
    // The offset is checked but not applied, so the date stays as written:
    // 2024-03-01T00:30:00+08:00 counts as March, though it is still February in UTC.
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    ++i;
    int zh = 0, zm = 0;
    return readDigits(s, i, 2, 2, &zh) && zh <= 23 && readLiteral(s, i, ":") &&
           readDigits(s, i, 2, 2, &zm) && zm <= 59;
  });
}

}  // namespace

// Returns the project's entries booked under the research subject roots, oldest first by the entry
// date's text, with amounts already at the columns' scale.
std::vector<rdAuxLedgerJournalRow> findProjectJournalSourceRows(UseCase& uc, const Ctx& ctx,
                                                                std::optional<uint64_t> org_id,
                                                                uint64_t project_id) {
  std::vector<rdAuxLedgerJournalRow> out;
  const std::vector<std::string> roots = rdsubject::RootCodes(ctx, uc.db(), org_id);
  // Without root subjects no entry can belong to the report, so the query is not run.
  if (roots.empty()) return out;
  // A missing organisation is looked up as 0. The left join keeps entries whose project row is
  // gone; an inner join would drop their amounts silently.
  auto q = orm::From<model::JournalEntry>(ctx, uc.db())
               .As("j")
               .Select(
                   "j.id AS id, p.id AS project_id, p.code AS project_code, p.name AS project_name, "
                   "p.status AS project_status, j.account_code AS account_code, "
                   "j.entry_date AS entry_date, j.voucher_no AS voucher_no, j.summary AS summary, "
                   "j.debit AS debit, j.credit AS credit, "
                   "j.cost_element_name AS cost_element_name")
               .Joins("LEFT JOIN projects p ON p.id = j.project_id")
               .Where("j.org_id = ? AND j.project_id = ?", org_id.value_or(0), project_id);
  ucbase::ApplyCodePrefixFilter(q, "j.account_code", roots);
  rdsubject::ExcludeCarryoverSubjects(ctx, uc.db(), org_id, roots, q, "j.account_code");
  // The id comes last to make the order complete, so entries alike in the other columns keep the
  // same order on each run.
  q.Order("j.entry_date asc, j.voucher_no asc, j.summary asc, j.account_code asc, j.id asc");
  std::vector<projectJournalQueryRow> raw;
  q.Scan(raw);
  out.reserve(raw.size());
  for (projectJournalQueryRow& r : raw) {
    rdAuxLedgerJournalRow& row = out.emplace_back();
    row.ID = r.id;
    row.ProjectID = r.project_id.value_or(0);
    row.ProjectCode = std::move(r.project_code);
    row.ProjectName = std::move(r.project_name);
    row.ProjectStatus = std::move(r.project_status);
    row.AccountCode = std::move(r.account_code);
    row.EntryDate = std::move(r.entry_date);
    row.VoucherNo = std::move(r.voucher_no);
    row.Summary = std::move(r.summary);
    // Taken to the columns' scale first, so that every back end gives the same cents.
    row.Amount = journalLineAmount(r.debit, r.credit);
    // Kept next to the net amount because classifyBudgetCompareEntry counts equipment by its debit
    // alone.
    row.Debit = atColumnScale(r.debit);
    row.CostElementName = std::move(r.cost_element_name);
  }
  return out;
}

// Returns the level right below the first one that contains 资本化 or 费用化: {"研发支出", "费用化支出",
// "直接投入费用"} gives 2. The loop stops before the last level, so a result is always a valid index,
// and a path that ends at the marker gives -1.
int findBudgetCompareSubjectIndex(const std::vector<std::string>& path) {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (contains(path[i], "资本化") || contains(path[i], "费用化")) return static_cast<int>(i + 1);
  }
  return -1;
}

// Takes the subject from the level found above and the detail from the level after it. Without a
// subject both stay empty; a subject that has no preset details keeps an empty detail.
budgetCompareClass classifyBudgetCompareJournalRow(const std::vector<std::string>& path) {
  budgetCompareClass out;
  const int idx = findBudgetCompareSubjectIndex(path);
  if (idx < 0) return out;
  out.subject = trimmed(path[static_cast<size_t>(idx)]);
  if (out.subject.empty()) return out;
  const std::vector<std::string>* presets = sheetutil::PresetDetails(out.subject);
  if (presets == nullptr) return out;
  const size_t next = static_cast<size_t>(idx) + 1;
  // A path that ends at the subject gives an empty candidate, which normally falls through to the
  // subject's item for other details.
  const std::string candidate = next < path.size() ? trimmed(path[next]) : std::string();
  for (const std::string& d : *presets) {
    if (d == candidate) {
      out.detail = candidate;
      return out;
    }
  }
  // The level below the subject exists under a name that is no preset, or is absent. The amount
  // still has to appear somewhere, so it goes to the subject's catch-all item.
  out.detail = std::string(model::RDBudgetOtherDetailItem(out.subject));
  return out;
}

budgetCompareEntryClass classifyBudgetCompareEntry(const std::vector<std::string>& path,
                                                   const rdAuxLedgerJournalRow& row) {
  budgetCompareEntryClass out;
  out.cls = classifyBudgetCompareJournalRow(path);
  // Returned with the amount not set; a caller has to check the class before adding it up.
  if (!out.cls.classified()) return out;
  // The cost element overrides the detail found from the path, even one that matched a preset. A
  // debit of 1000 with a credit of 200 counts as 1000 here.
  if (out.cls.subject == "直接投入费用" && contains(utils::TrimSpace(row.CostElementName), "设备")) {
    // Equipment bought as direct input: what was paid counts, whatever was booked back.
    out.cls.detail = "设备费";
    out.amount = row.Debit.Round(2);
    return out;
  }
  out.amount = row.Amount.Round(2);
  return out;
}

// Gives the month as YYYYMM, so "2024年3月5日" becomes "202403". Empty text and text in no accepted
// form give nullopt, which a caller has to handle as an entry without a month.
std::optional<std::string> budgetCompareEntryMonth(std::string_view text) {
  const std::string_view s = utils::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  const std::optional<ymd> d = parseEntryDate(s);
  if (!d) return std::nullopt;
  std::string out(6, '0');
  int y = d->year;
  // Writes the year from its last digit to its first: 4, 2, 0, 2 for 2024. The year was read from
  // exactly four digits, so it always fits.
  for (int i = 3; i >= 0; --i, y /= 10) out[static_cast<size_t>(i)] = static_cast<char>('0' + y % 10);
  out[4] = static_cast<char>('0' + d->month / 10);
  out[5] = static_cast<char>('0' + d->month % 10);
  return out;
}

}  // namespace tamrel::reporting
