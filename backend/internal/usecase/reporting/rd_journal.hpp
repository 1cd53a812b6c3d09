#pragma once
// Reading the R&D journal the way every journal report does: the subject lookup of a
// company and the subject path of an account code, the expense type and expense
// category of a path, the key of a (project, expense type) pair, and the row source
// that points a report row back at one journal entry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/model/account_subject.hpp"
#include "internal/usecase/reporting/store.hpp"
#include "platform/decimal/decimal.hpp"

namespace tamrel::reporting {

using decimal::Decimal;

// The R&D subjects visible to one company, loaded once per generation.
struct rdAuxSummarySubjectLookup {
  // Account code as stored to subject; the first loaded subject of a code wins (the
  // company's before the system's, then the lowest id).
  std::map<std::string, model::AccountSubject, std::less<>> byCode;
  // Every loaded subject.
  std::map<uint64_t, model::AccountSubject> byID;
};

// Whether the code begins with one of the non-empty prefixes, byte for byte: a LIKE
// filter may ignore letter case, so the rows it lets through are checked again.
bool hasCodePrefix(std::string_view code, const std::vector<std::string>& prefixes);

// The subjects of the company and the system under the company's R&D roots; no root
// gives an empty lookup.
rdAuxSummarySubjectLookup findRDAuxSummarySubjectLookup(UseCase& uc, const Ctx& ctx,
                                                        std::optional<uint64_t> org_id);

// The trimmed names from the root down to the subject of the code (looked up exactly as
// given); empty when the code has no subject. A missing parent or a cycle ends the walk.
std::vector<std::string> buildRDAuxSummarySubjectPath(std::string_view account_code,
                                                      const rdAuxSummarySubjectLookup& lookup);

// The expense types and the eight expense categories ("buckets").
inline constexpr std::string_view kExpenseCapitalized = "资本化";
inline constexpr std::string_view kExpenseExpensed = "费用化";
inline constexpr std::string_view kBucketLabor = "labor";
inline constexpr std::string_view kBucketDirect = "direct";
inline constexpr std::string_view kBucketDepreciation = "depreciation";
inline constexpr std::string_view kBucketAmortization = "amortization";
inline constexpr std::string_view kBucketDesign = "design";
inline constexpr std::string_view kBucketOther = "other";
inline constexpr std::string_view kBucketDomestic = "domestic";
inline constexpr std::string_view kBucketOverseas = "overseas";

struct rdAuxSummaryClass {
  std::string expense_type;  // "资本化", "费用化" or ""
  std::string bucket;        // one of the bucket values or ""
  // A journal amount counts only when both are known.
  bool counted() const { return !expense_type.empty() && !bucket.empty(); }
};
rdAuxSummaryClass classifyRDAuxSummarySubject(const std::vector<std::string>& path);

// The project id in decimal (0 for none), the unit separator and the trimmed expense
// type.
std::string buildRDAuxLedgerReportKey(std::optional<uint64_t> project_id,
                                      std::string_view expense_type);

// One R&D journal line of a project with the project's columns (empty texts when the
// project is missing). The ledgers fill all but Debit and CostElementName; the project
// journal rows of the budget reports fill them all.
struct rdAuxLedgerJournalRow {
  uint64_t ID = 0;  // journal entry id
  uint64_t ProjectID = 0;
  std::string ProjectCode;
  std::string ProjectName;
  std::string ProjectStatus;
  std::string AccountCode;
  std::string EntryDate;
  std::string VoucherNo;
  std::string Summary;
  Decimal Amount;  // debit − credit at 2 places
  Decimal Debit;
  std::string CostElementName;
};

// A value of the extra meta of a journal-entry source.
using JournalSourceMetaValue = std::variant<std::string, int64_t, uint64_t, Decimal>;
using JournalSourceMeta = std::vector<std::pair<std::string, JournalSourceMetaValue>>;

// The row source of one journal entry: type "journal_entry", the entry id, the trimmed
// account code as sub id and the trimmed voucher number as code; meta holds the trimmed
// account code, entry date, voucher number and summary and the amount at 2 places, then
// the extra meta, whose keys replace those of the same name.
aggregateReportRowSourceInput buildJournalEntrySource(uint64_t entry_id,
                                                      std::string_view account_code,
                                                      std::string_view entry_date,
                                                      std::string_view voucher_no,
                                                      std::string_view summary,
                                                      const Decimal& amount,
                                                      const JournalSourceMeta& extra = {});

// A value read from a decimal column as the column holds it: MySQL and PostgreSQL
// store decimal(18,4) values rounded half away from zero to 4 places, SQLite keeps what
// it was given, so every back end is taken to the column's scale on reading.
inline constexpr int32_t kDecimalColumnScale = 4;
inline Decimal atColumnScale(const Decimal& v, int32_t scale = kDecimalColumnScale) {
  return v.Round(scale);
}
// debit − credit of a journal line, each at its column's scale, rounded to 2 places.
inline Decimal journalLineAmount(const Decimal& debit, const Decimal& credit) {
  return (atColumnScale(debit) - atColumnScale(credit)).Round(2);
}

}  // namespace tamrel::reporting
