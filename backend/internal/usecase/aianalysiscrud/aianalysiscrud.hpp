#pragma once
// The AI analyses of an organisation: listing, reading and canned analyses written at
// once from fixed texts, and reviews of uploaded documents by the outside review
// service. A review is submitted once per organisation and request id, advances whenever
// it is read (there is no background poller), and ends with a plain-text summary of its
// report and a result PDF kept in the result directory.
//
// Two keyed locks are the only shared state: one per organisation and request id around
// a submission (service call and result download included), and one per analysis around
// its result-PDF download. When both are taken, the submission's is taken first.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/model/ai_analysis.hpp"
#include "internal/review/client.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::aianalysiscrud {

using review::kErrReviewNotConfigured;
// The analysis has no finished report (or result PDF) yet.
inline const ErrorKind kErrReportNotReady{"栎评报告尚未生成"};

inline constexpr std::string_view kModeAudit = "audit";
inline constexpr std::string_view kModeBatchCompare = "batch_compare";

struct ReviewFileInput {
  std::string name;  // as received
  std::string content;
};

struct AuditSubmitInput {
  std::optional<uint64_t> org_id;
  std::string analysis_type;
  std::string project_name;
  std::string file_name;
  std::string content;
  std::string request_id;
};

struct BatchSubmitInput {
  std::optional<uint64_t> org_id;
  std::string analysis_type;
  std::string project_name;
  std::vector<ReviewFileInput> files;
  std::string request_id;
};

struct ReviewSubmitInput {
  std::optional<uint64_t> org_id;
  std::string mode;  // "audit" or "batch_compare"
  std::string analysis_type;
  std::string project_name;
  std::vector<ReviewFileInput> files;
  std::string request_id;
};

// What a submission gives: the analysis, and the service call's error when it failed
// (the analysis is then the saved "failed" record).
struct SubmitOutcome {
  model::AIAnalysis analysis;
  std::exception_ptr error;
};

// A failure followed by a second failure while recording it; both texts, one per line.
class JoinedError : public Error {
 public:
  JoinedError(std::exception_ptr first, std::string text)
      : Error(std::move(text)), first(std::move(first)) {}
  // `second` stays reachable as the cause (errors::Is sees its kind: a failed save is a
  // failure of the database).
  JoinedError(std::exception_ptr first, std::string text, const std::exception& second)
      : JoinedError(std::move(first), std::move(text)) {
    if (const auto* e = dynamic_cast<const Error*>(&second)) cause_ = e->Clone();
  }
  std::exception_ptr first;
};

// The review service's error reply inside `e`: itself, wrapped, or the first of a
// JoinedError; null when there is none.
const review::APIError* FindAPIError(const std::exception& e);

// Per-key locks whose entries live only while someone holds or awaits them.
template <typename K>
class KeyedMutex {
 public:
  class Release {
   public:
    Release(KeyedMutex* owner, K key) : owner_(owner), key_(std::move(key)) {}
    Release(Release&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
      if (owner_ != nullptr) owner_->Unlock(key_);
    }

   private:
    KeyedMutex* owner_;
    K key_;
  };

  // Blocks until the key's lock is held; the lock is given up when the result goes.
  Release Lock(const K& key) {
    Entry* e;
    {
      std::lock_guard<std::mutex> g(guard_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_unique<Entry>();
      ++slot->count;
      e = slot.get();
    }
    e->mu.lock();
    return Release(this, key);
  }

  // Entries alive now (tests).
  size_t Size() {
    std::lock_guard<std::mutex> g(guard_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::mutex mu;
    int count = 0;
  };
  void Unlock(const K& key) {
    std::lock_guard<std::mutex> g(guard_);
    auto it = entries_.find(key);
    it->second->mu.unlock();
    if (--it->second->count == 0) entries_.erase(it);
  }

  std::mutex guard_;
  std::map<K, std::unique_ptr<Entry>> entries_;
};

class AIAnalysisCrud {
 public:
  // `cfg` may be null: the review section is then empty and the service is off.
  AIAnalysisCrud(sql::DB& db, const config::Config* cfg);

  bool ReviewEnabled() const;
  std::string ReviewDisabledReason() const;
  int64_t ReviewMaxFileBytes() const;
  int ReviewMaxFileMB() const;
  int ReviewMaxBatchFiles() const;
  const std::string& ResultDir() const { return result_dir_; }

  // The organisation's analyses, newest first; none without an organisation.
  std::vector<model::AIAnalysis> FindAIAnalyses(const Ctx& ctx, std::optional<uint64_t> org_id);
  // The analysis of the organisation; orm::kErrRecordNotFound otherwise.
  model::AIAnalysis FindAIAnalysis(const Ctx& ctx, uint64_t org_id, uint64_t id);
  // Writes a canned "repeat" or "completeness" analysis.
  model::AIAnalysis Generate(const Ctx& ctx, uint64_t org_id, std::string_view analysis_type,
                             const std::string& project_name);

  SubmitOutcome SubmitAudit(const Ctx& ctx, const AuditSubmitInput& in);
  SubmitOutcome SubmitBatchCompare(const Ctx& ctx, const BatchSubmitInput& in);
  // Throws when a precondition fails (before touching the database), on database errors
  // and when the earlier record of the request id cannot be refreshed; a failed service
  // call is returned in the outcome with the saved "failed" record.
  SubmitOutcome SubmitReview(const Ctx& ctx, const ReviewSubmitInput& in);
  // The analysis, polled at the service when unfinished.
  model::AIAnalysis Refresh(const Ctx& ctx, uint64_t org_id, uint64_t id);
  review::ExportFile ExportReport(const Ctx& ctx, uint64_t org_id, uint64_t id,
                                  std::string_view format);
  // The display name and bytes of the result PDF.
  std::pair<std::string, std::string> ReadResultFile(const Ctx& ctx, uint64_t org_id, uint64_t id);

  // Entries of the keyed locks alive now (tests).
  size_t LockEntries() { return submit_locks_.Size() + result_locks_.Size(); }

 private:
  model::AIAnalysis findRaw(const Ctx& ctx, uint64_t org_id, uint64_t id);
  void fetchResultFile(model::AIAnalysis& a, bool reread);
  std::string resultFilePath(std::string_view name) const;

  sql::DB& db_;
  config::ReviewConfig cfg_;
  review::Client client_;
  std::string result_dir_;
  KeyedMutex<uint64_t> result_locks_;
  KeyedMutex<std::string> submit_locks_;
};

inline AIAnalysisCrud New(sql::DB& db, const config::Config* cfg) {
  return AIAnalysisCrud(db, cfg);
}

// --- the pieces, exposed for tests ---

// The project name, "-" and the type's label.
std::string analysisTitle(std::string_view project_name, std::string_view analysis_type);
// Applies a task reply to the record.
void applyReviewResponse(model::AIAnalysis& a, const review::Response& r);
// The plain-text summary of a report; "" when the report does not have its shape.
std::string reportSummaryText(std::string_view report_json);
std::string levelLabel(std::string_view v);
std::string severityLabel(std::string_view v);
std::string findingStatusLabel(std::string_view v);
std::string categoryLabel(std::string_view v);
std::string aiStatusLabel(std::string_view v);
std::string deriveProjectName(const std::vector<std::string>& file_names);
std::string reviewSourceName(std::string_view mode, const std::vector<std::string>& file_names);
std::string displayResultFileName(std::string_view name);

}  // namespace tamrel::aianalysiscrud
