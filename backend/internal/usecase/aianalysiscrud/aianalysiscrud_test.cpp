/*
 * Checks the text helpers, the keyed lock and the whole use case, the last against a migrated
 * database and a small HTTP server playing the review service. The text and lock tests call their
 * functions directly. The others go through a fixture that points the configuration at the fake
 * service and a result directory of its own, then submit, read and export while changing what the
 * fake answers. Its counts of submissions and exports show whether a call reached the service or
 * was answered from the saved record or file.
 */
#include "internal/usecase/aianalysiscrud/aianalysiscrud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/database/testing.hpp"
#include "platform/httpclient/test_server.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::aianalysiscrud {
namespace {

namespace fs = std::filesystem;
using database::testing::MigratedTest;
using httpclient::testing::MakeReply;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using model::AIAnalysis;

// The report of a finished review, as the service sends it.
constexpr const char* kReport = R"({
  "id": "rep-own",
  "title": "项目甲立项材料",
  "summary": {"headline": "", "risk_level": "High", "document_count": 1, "finding_count": 2,
              "high_risk_count": 1, "ai_status": "completed"},
  "findings": [
    {"title": " 研发目标不清 ", "category": "policy", "severity": " HIGH ", "status": "needs_revision",
     "description": " 目标缺少量化指标 ", "recommendation": ""},
    {"title": "附件缺页", "category": "layout", "severity": "Critical", "status": "meets",
     "description": "", "recommendation": "补齐附件"}
  ]
})";

// Covers trimming, case folding and fallback: " HIGH " becomes 高, while "Critical" and "layout"
// match no label and stay as sent. With an empty headline the title opens the text, and an empty
// description or recommendation drops its line instead of leaving a bare label.
TEST(ReviewTextsTest, SummaryOfAReport) {
  EXPECT_EQ(reportSummaryText(kReport),
            "项目甲立项材料\n"
            "综合风险等级：高；发现 2 项，其中高风险 1 项；AI 执行状态：已完成\n"
            "\n"
            "1. 【高】研发目标不清\n"
            "   结论：需要修改（政策要求）\n"
            "   说明：目标缺少量化指标\n"
            "\n"
            "2. 【Critical】附件缺页\n"
            "   结论：已满足（layout）\n"
            "   建议：补齐附件");
  // An empty summary object is still a valid report: missing counts read as 0, missing labels get
  // their default words, and no title line or list surrounds the single line.
  EXPECT_EQ(reportSummaryText(R"({"summary":{}})"),
            "综合风险等级：未给出；发现 0 项，其中高风险 0 项；AI 执行状态：未说明");
  // One value of the wrong JSON type rejects the whole report, even a count sent as "2", so no
  // half-built summary comes out.
  for (const char* bad :
       {R"({"findings":{}})", R"({"summary":{"finding_count":"2"}})", "[1]", "x"}) {
    EXPECT_EQ(reportSummaryText(bad), "") << bad;
  }
}

// Known values match after trimming and lowercasing, so " MEDIUM " gives 中. An unknown value comes
// back exactly as given, blanks included, as " Extreme " shows. A risk level of "none" reads the
// same as an empty one.
TEST(ReviewTextsTest, LabelTables) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, want;
  } cases[] = {
      {levelLabel, "", "未给出"},
      {levelLabel, " MEDIUM ", "中"},
      {levelLabel, "none", "未给出"},
      {levelLabel, " Extreme ", " Extreme "},
      {severityLabel, " ", "未分级"},
      {severityLabel, "info", "提示"},
      {findingStatusLabel, "", "未给出结论"},
      {findingStatusLabel, "unable_to_determine", "材料不足，无法判断"},
      {categoryLabel, "", "未分类"},
      {categoryLabel, "Similarity", "相似性"},
      {categoryLabel, "quality", "材料质量"},
      {aiStatusLabel, "", "未说明"},
      {aiStatusLabel, "not_configured", "未配置模型"},
      {aiStatusLabel, "partial", "部分完成"},
      {aiStatusLabel, "failed", "失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

TEST(ReviewTextsTest, NamesFromFiles) {
  EXPECT_EQ(deriveProjectName({}), "本批次项目");
  EXPECT_EQ(deriveProjectName({"a.pdf", "b.pdf"}), "a、b");
  // Backslashes separate directories too, so a Windows path loses its folders on any platform.
  EXPECT_EQ(deriveProjectName({"C:\\x\\单个.docx"}), "单个");
  // Once folder, extension and blanks are removed nothing is left of either name, which has the
  // same result as no files at all.
  EXPECT_EQ(deriveProjectName({" .pdf", "dir/.docx"}), "本批次项目");
  // Equal names are not merged: the text lists the first two and then gives the full count of 3.
  std::vector<std::string> long_names(3, std::string(30, 'n') + ".pdf");
  EXPECT_EQ(deriveProjectName(long_names),
            std::string(30, 'n') + "、" + std::string(30, 'n') + " 等 3 个项目");
  EXPECT_EQ(deriveProjectName({std::string(300, 'x')}), std::string(200, 'x'));
  // The cut at 200 falls before the multibyte character, so no broken piece of it is left at the
  // end.
  EXPECT_EQ(deriveProjectName({std::string(201, 'x') + "甲"}), std::string(200, 'x'));

  // More than two files give the first two names and the total; exactly two give just the names.
  EXPECT_EQ(reviewSourceName("batch_compare", {"甲.pdf", "乙.docx", "丙.pdf"}), "甲、乙 等 3 份");
  EXPECT_EQ(reviewSourceName("batch_compare", {"甲.pdf", "乙.docx"}), "甲、乙");
  EXPECT_EQ(reviewSourceName("batch_compare", {".pdf"}), "未命名材料");
  // For an audit only the outer blanks go; folder and extension stay, unlike in the batch form
  // above.
  EXPECT_EQ(reviewSourceName("audit", {" dir/立项书.PDF "}), "dir/立项书.PDF");
  // Each 字 takes 3 bytes in UTF-8. The 300 characters are cut to 255, which is 765 bytes, so the
  // limit counts characters and not bytes.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "字";
  EXPECT_EQ(reviewSourceName("audit", {wide}).size(), 255u * 3);

  // A .pdf ending is kept in whatever case it has; any other name gets .pdf added, even after
  // .docx. A name with nothing usable, such as blanks, "." or a path ending in a slash, gets the
  // default title.
  struct Case {
    std::string in, want;
  } names[] = {{"报告.PDF", "报告.PDF"},       {"报告", "报告.pdf"},
               {"  ", "税务风险检测报告.pdf"}, {".", "税务风险检测报告.pdf"},
               {"a\\b\\c.docx", "c.docx.pdf"}, {"dir/", "税务风险检测报告.pdf"}};
  for (const auto& n : names) EXPECT_EQ(displayResultFileName(n.in), n.want) << n.in;
}

TEST(ReviewTextsTest, ApplyingReplies) {
  AIAnalysis a;
  a.external_task_id = "kept";
  a.external_report_id = "rep-given";
  a.error_message = "old";
  review::Response r;
  // Only the progress is set, so the reply has no status, task id or error. The status becomes
  // "processing", -5 is raised to 0, the known task id survives and the old error is cleared.
  r.progress = -5;
  applyReviewResponse(a, r);
  EXPECT_EQ(a.status, "processing");
  EXPECT_EQ(a.progress, 0);
  EXPECT_EQ(a.external_task_id, "kept");
  EXPECT_EQ(a.error_message, "");
  // The status is trimmed before use, 180 is lowered to 100, and a failure without a reason gets a
  // fixed text so that the record never shows an empty one.
  r.status = " failed ";
  r.progress = 180;
  r.warnings = {"页数过少", "扫描件"};
  applyReviewResponse(a, r);
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.progress, 100);
  EXPECT_EQ(a.error_message, "栎评平台任务失败，未返回具体原因");
  EXPECT_EQ(a.warnings_json, R"(["页数过少","扫描件"])");

  // A report: its summary becomes the content and its own id stands in for a missing
  // report id; a report of the wrong shape empties the content but is kept.
  AIAnalysis b;
  // Resetting the reply keeps the warnings above from carrying over into this record.
  r = {};
  r.status = "completed";
  r.report = kReport;
  applyReviewResponse(b, r);
  EXPECT_EQ(b.external_report_id, "rep-own");
  // The title's seven characters take 3 bytes each, hence 21.
  EXPECT_EQ(std::string(b.content).substr(0, 21), "项目甲立项材料");
  EXPECT_EQ(b.warnings_json, "");
  r.report = R"({"findings":"none"})";
  applyReviewResponse(b, r);
  EXPECT_EQ(b.content, "");
  EXPECT_EQ(b.report_json, R"({"findings":"none"})");
  // Searching for the bare word catches any field name containing it: the idempotency key must not
  // appear in the record's JSON.
  b.Hydrate();
  EXPECT_EQ(orm::ToJson(b).find("idempotency"), std::string::npos);
}

// Eight threads compete for one key. The sleep makes them overlap, so without mutual exclusion the
// peak would rise above 1; afterwards the entry must be gone.
TEST(KeyedMutexTest, EntriesLiveWhileHeldOrAwaited) {
  KeyedMutex<std::string> m;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Declared first, so it is released last: the counter has already dropped when the next
      // thread gets in.
      auto held = m.Lock("k");
      int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(m.Size(), 0u);
  // Both are held by the same thread, which would block forever here if different keys shared a
  // lock.
  auto a = m.Lock("a");
  auto b = m.Lock("b");  // other keys are not delayed
  EXPECT_EQ(m.Size(), 2u);
}

// The review service in a test: submissions give a task, reads of it advance it, the
// export gives a PDF. What it answers can be changed while it runs.
class FakeReview {
 public:
  FakeReview() : srv_([this](const ReceivedRequest& r) { return Handle(r); }) {}

  std::string url() const { return srv_.Url(""); }
  // Reads under mu_ because Handle updates the counters under the same lock while serving
  // requests.
  int Submissions() {
    std::lock_guard<std::mutex> g(mu_);
    return submissions_;
  }
  int Exports() {
    std::lock_guard<std::mutex> g(mu_);
    return exports_;
  }
  std::vector<ReceivedRequest> Requests() const { return srv_.Requests(); }

  std::mutex mu_;
  int submit_status = 200;
  std::string submit_reply = R"({"task_id":"task-1","status":"queued","progress":0})";
  std::chrono::milliseconds submit_delay{0};
  int task_status = 200;
  std::string task_reply =
      R"({"task_id":"task-1","status":"processing","stage":"解析","progress":40})";
  std::chrono::milliseconds task_delay{0};
  // The name has no extension, so tests can see .pdf being added to the display name.
  std::string export_name = "attachment; filename=\"检测报告\"";
  std::string pdf = "%PDF-1.4 result";

 private:
  Reply Handle(const ReceivedRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    // The method is tested first, so a POST counts as a submission whatever its path. Other
    // requests are exports if their path says so, and task reads otherwise.
    if (r.method == "POST") {
      ++submissions_;
      return MakeReply(submit_status, {}, submit_reply, submit_delay);
    }
    if (r.target.find("/exports/") != std::string::npos) {
      ++exports_;
      return MakeReply(
          200, {{"Content-Type", "application/pdf"}, {"Content-Disposition", export_name}}, pdf);
    }
    return MakeReply(task_status, {}, task_reply, task_delay);
  }
  int submissions_ = 0;
  int exports_ = 0;
  // Declared last, so the mutex and the replies exist before the server can call Handle and
  // outlive it on destruction.
  TestServer srv_;
};

// The report is inserted as a JSON object, not as a quoted string. The outer id "rep-1" differs
// from the report's own "rep-own", so a test can tell which one was stored.
std::string Completed(std::string_view status = "completed") {
  return std::string(R"({"task_id":"task-1","status":")") + std::string(status) +
         R"(","progress":100,"report_id":"rep-1","report":)" + kReport + "}";
}

class AIAnalysisTest : public MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The base set-up may skip the test, and then nothing may be built on its database.
    if (IsSkipped()) return;
    // The process id and test name keep runs and tests out of each other's result files.
    dir_ = fs::temp_directory_path() /
           ("tamrel-ai-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    cfg_.review.base_url = fake_.url() + "/api/v1";
    cfg_.review.api_key = "test-key";
    // Longer than the 300 ms submission delay and shorter than the 2500 ms task delay used below,
    // so only the latter times out.
    cfg_.review.timeout = std::chrono::seconds(2);
    cfg_.review.result_dir = dir_.string();
    cfg_.review.Normalize();
    // The use case holds its own review settings by value, so they must be complete and normalised
    // before this point.
    uc_ = std::make_unique<AIAnalysisCrud>(*db_, &cfg_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    MigratedTest::TearDown();
  }

  // Leaves the project name empty, so that it is derived from the file name: 立项书.pdf gives 立项书.
  SubmitOutcome Audit(uint64_t org, std::string request_id, std::string name = "立项书.pdf") {
    return uc_->SubmitAudit(ctx_, {org, "tax_risk", "", name, "%PDF-1.4 upload", request_id});
  }
  // The text of the outcome's error, or "" for none. An exception_ptr can only be read by throwing
  // it again.
  static std::string ErrorOf(const SubmitOutcome& o) {
    if (!o.error) return "";
    try {
      std::rethrow_exception(o.error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  FakeReview fake_;
  config::Config cfg_;
  fs::path dir_;
  std::unique_ptr<AIAnalysisCrud> uc_;
};

TEST_P(AIAnalysisTest, CannedAnalysesAndListsKeepToTheirOrganisation) {
  AIAnalysis c = uc_->Generate(ctx_, 5, "completeness", "P");
  EXPECT_EQ(c.title, "P-过程资料内容完整度检测");
  EXPECT_EQ(std::string(c.content),
            "已对项目“P”的立项、过程记录与验收资料进行内容交叉验证:关键节点齐全,"
            "项目名称、技术指标与费用数据前后一致;提示补充阶段性评审结论中的签字与日期。");
  EXPECT_EQ(c.status, "completed");
  const std::string j = orm::ToJson(c);
  // A missing report or missing warnings are left out of the reply, while a progress of 0 and an
  // empty file name are written. The last 24 characters are exactly the has_result_file field and
  // the closing brace.
  json::Writer w;
  WriteJSON(w, c);
  const std::string reply = w.Take();
  EXPECT_EQ(reply.find("\"report\""), std::string::npos);
  EXPECT_EQ(reply.find("\"warnings\""), std::string::npos);
  EXPECT_NE(reply.find("\"progress\":0"), std::string::npos);
  EXPECT_NE(reply.find("\"result_file_name\":\"\",\"created_at\""), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 24), "\"has_result_file\":false}");

  AIAnalysis r = uc_->Generate(ctx_, 5, "repeat", " Q ");
  EXPECT_EQ(r.title, " Q -研发项目重复性分析");
  // Only "repeat" and "completeness" have canned texts; the tax risk type is refused here.
  EXPECT_EQ(database::testing::Refusal([&] { uc_->Generate(ctx_, 5, "tax_risk", "P"); }),
            "不支持的 analysis_type");
  uc_->Generate(ctx_, 6, "repeat", "other");
  // A row without an organisation must not turn up in any list, including those asked for with no
  // organisation or with 0 below.
  db_->Exec(ctx_, "INSERT INTO ai_analyses (analysis_type, title) VALUES ('repeat', 'orphan')");
  // Same creation time: the higher id first.
  db_->Exec(ctx_, "UPDATE ai_analyses SET created_at = ? WHERE org_id = 5", {orm::Now()});

  auto list = uc_->FindAIAnalyses(ctx_, 5);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, r.id);
  EXPECT_EQ(list[1].id, c.id);
  EXPECT_TRUE(uc_->FindAIAnalyses(ctx_, std::nullopt).empty());
  EXPECT_TRUE(uc_->FindAIAnalyses(ctx_, 0).empty());
  // Another organisation's analysis reads exactly like one that does not exist.
  EXPECT_EQ(database::testing::Refusal([&] { uc_->FindAIAnalysis(ctx_, 6, c.id); }),
            "record not found");
}

TEST_P(AIAnalysisTest, OneSubmissionPerOrganisationAndRequestID) {
  // The delay keeps the first submission open while the second arrives. The second waits for the
  // key's lock, which covers the service call, and then gets the saved record. Its request id has
  // blanks around it, so trimming must come before the key is formed.
  fake_.submit_delay = std::chrono::milliseconds(300);
  SubmitOutcome first, second;
  std::thread t1([&] { first = Audit(7, "req-1"); });
  std::thread t2([&] { second = Audit(7, " req-1 "); });
  t1.join();
  t2.join();
  EXPECT_EQ(ErrorOf(first), "");
  EXPECT_EQ(ErrorOf(second), "");
  EXPECT_EQ(first.analysis.id, second.analysis.id);
  EXPECT_EQ(fake_.Submissions(), 1);
  EXPECT_EQ(first.analysis.source_name, "立项书.pdf");
  EXPECT_EQ(first.analysis.project_name, "立项书");
  EXPECT_EQ(first.analysis.title, "立项书-研发内容税务风险检测");
  EXPECT_EQ(fake_.Requests()[0].Header("Idempotency-Key"), "org-7:req-1");

  fake_.submit_delay = {};
  // The organisation is part of the key, so the same request id makes a second analysis here.
  SubmitOutcome other = Audit(8, "req-1");
  EXPECT_NE(other.analysis.id, first.analysis.id);
  EXPECT_EQ(fake_.Submissions(), 2);
  EXPECT_EQ(orm::From<AIAnalysis>(ctx_, *db_).Count(), 2);
  EXPECT_EQ(uc_->LockEntries(), 0u);

  // A refused submission is kept as failed and returned again, without an error, for the
  // same request id.
  fake_.submit_status = 400;
  fake_.submit_reply = R"({"error":{"code":"bad_pdf","message":"无法解析"}})";
  SubmitOutcome refused = Audit(7, "req-2");
  EXPECT_EQ(ErrorOf(refused), "栎评平台调用失败（HTTP 400，bad_pdf）：无法解析");
  EXPECT_EQ(refused.analysis.status, "failed");
  EXPECT_EQ(refused.analysis.error_message, "栎评平台调用失败（HTTP 400，bad_pdf）：无法解析");
  try {
    std::rethrow_exception(refused.error);
  } catch (const std::exception& e) {
    ASSERT_NE(FindAPIError(e), nullptr);
    EXPECT_EQ(FindAPIError(e)->status_code, 400);
  }
  SubmitOutcome again = Audit(7, "req-2");
  EXPECT_EQ(ErrorOf(again), "");
  EXPECT_EQ(again.analysis.id, refused.analysis.id);
  // Two calls for "req-1", one per organisation, and one for "req-2" make three; the repeated
  // "req-2" was not sent.
  EXPECT_EQ(fake_.Submissions(), 3);
}

TEST_P(AIAnalysisTest, ReadsPollUntilFinal) {
  SubmitOutcome s = Audit(7, "req-poll");
  ASSERT_EQ(ErrorOf(s), "");
  EXPECT_EQ(s.analysis.status, "queued");
  EXPECT_EQ(s.analysis.external_task_id, "task-1");
  AIAnalysis a = uc_->Refresh(ctx_, 7, s.analysis.id);
  EXPECT_EQ(a.status, "processing");
  EXPECT_EQ(a.stage, "解析");
  EXPECT_EQ(a.progress, 40);

  // A time-out keeps the status and stores its text; the next read polls again.
  fake_.task_delay = std::chrono::milliseconds(2500);
  a = uc_->Refresh(ctx_, 7, s.analysis.id);
  EXPECT_EQ(a.status, "processing");
  // Only the start is compared, as the rest of the text depends on the HTTP client.
  EXPECT_EQ(a.error_message.rfind("调用栎评平台失败：", 0), 0u) << a.error_message;
  fake_.task_delay = {};

  // Unlike a time-out, this error reply from the service ends the analysis as failed.
  fake_.task_status = 404;
  fake_.task_reply = R"({"error":{"code":"task_not_found","message":"任务不存在"}})";
  a = uc_->Refresh(ctx_, 7, s.analysis.id);
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(a.error_message, "栎评平台调用失败（HTTP 404，task_not_found）：任务不存在");
  const size_t polls = fake_.Requests().size();
  uc_->Refresh(ctx_, 7, s.analysis.id);  // final: not polled
  EXPECT_EQ(fake_.Requests().size(), polls);
  EXPECT_EQ(database::testing::Refusal([&] { uc_->Refresh(ctx_, 8, s.analysis.id); }),
            "record not found");
}

TEST_P(AIAnalysisTest, ResultPDFIsStoredOnceAndFetchedAgainWhenGone) {
  SubmitOutcome s = Audit(7, "req-pdf");
  // With the task still unfinished, both reading the file and exporting are refused.
  EXPECT_EQ(database::testing::Refusal([&] { uc_->ReadResultFile(ctx_, 7, s.analysis.id); }),
            "栎评报告尚未生成");
  EXPECT_EQ(database::testing::Refusal([&] { uc_->ExportReport(ctx_, 7, s.analysis.id, "pdf"); }),
            "栎评报告尚未生成");
  fake_.task_reply = Completed();
  // Two reads at once download the PDF once.
  AIAnalysis a1, a2;
  // Both reads see the finished task, but the per-analysis lock lets one download at a time, and
  // the later one finds the file already stored.
  std::thread t1([&] { a1 = uc_->Refresh(ctx_, 7, s.analysis.id); });
  std::thread t2([&] { a2 = uc_->Refresh(ctx_, 7, s.analysis.id); });
  t1.join();
  t2.join();
  EXPECT_EQ(fake_.Exports(), 1);
  AIAnalysis a = uc_->FindAIAnalysis(ctx_, 7, s.analysis.id);
  EXPECT_EQ(a.status, "completed");
  EXPECT_TRUE(a.has_result_file);
  // The stored name is the analysis id, a version 4 UUID and .pdf; nothing from the service's file
  // name goes into it, which is kept only for display.
  EXPECT_TRUE(std::regex_match(
      a.result_file,
      std::regex(std::to_string(a.id) +
                 "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.pdf")))
      << a.result_file;
  EXPECT_EQ(a.result_file_name, "检测报告.pdf");
  EXPECT_EQ(std::string(a.content).substr(0, 21), "项目甲立项材料");
  ASSERT_TRUE(a.report.has_value());
  EXPECT_EQ(a.external_report_id, "rep-1");
  auto [name, bytes] = uc_->ReadResultFile(ctx_, 7, a.id);
  EXPECT_EQ(name, "检测报告.pdf");
  EXPECT_EQ(bytes, "%PDF-1.4 result");
  // Still one export: a stored file is read from disk.
  EXPECT_EQ(fake_.Exports(), 1);

  // The record still names the file that is now gone, so the next read must download it again. The
  // name "/" leaves nothing to display and gives the default title, and the new copy is stored
  // under a new name.
  fs::remove(dir_ / a.result_file);
  fake_.pdf = "%PDF-1.4 again";
  fake_.export_name = "attachment; filename=\"/\"";
  auto again = uc_->ReadResultFile(ctx_, 7, a.id);
  EXPECT_EQ(again.first, "税务风险检测报告.pdf");
  EXPECT_EQ(again.second, "%PDF-1.4 again");
  AIAnalysis b = uc_->FindAIAnalysis(ctx_, 7, a.id);
  EXPECT_NE(b.result_file, a.result_file);
  EXPECT_TRUE(fs::exists(dir_ / b.result_file));

  // The format is accepted in capitals too.
  review::ExportFile f = uc_->ExportReport(ctx_, 7, a.id, "PDF");
  EXPECT_EQ(f.data, "%PDF-1.4 again");
  EXPECT_EQ(uc_->LockEntries(), 0u);
}

TEST_P(AIAnalysisTest, AFinishedSubmissionStoresItsPDFAtOnce) {
  // The submission's own reply is already final, so the PDF is fetched within the submission and
  // no later read is needed. Ending with warnings counts as finished.
  fake_.submit_reply = Completed("completed_with_warnings");
  SubmitOutcome s = uc_->SubmitBatchCompare(
      ctx_, {7, "repeat", "", {{"a.pdf", "A"}, {"b.docx", "B"}}, "req-batch"});
  ASSERT_EQ(ErrorOf(s), "");
  EXPECT_EQ(s.analysis.project_name, "a、b");
  EXPECT_EQ(s.analysis.source_name, "a、b");
  EXPECT_EQ(s.analysis.status, "completed_with_warnings");
  EXPECT_TRUE(s.analysis.has_result_file);
  EXPECT_EQ(fake_.Exports(), 1);
}

TEST_P(AIAnalysisTest, WithoutTheServiceOnlyCannedAnalysesWork) {
  config::Config none;
  none.review.Normalize();
  AIAnalysisCrud off(*db_, &none);
  AIAnalysisCrud absent(*db_, nullptr);
  EXPECT_FALSE(off.ReviewEnabled());
  EXPECT_FALSE(absent.ReviewEnabled());
  EXPECT_EQ(absent.ReviewDisabledReason(),
            "未配置栎评平台地址或 API Key（review.base_url / review.api_key）");
  // A null configuration still gets the default limits: 2 files per batch and 10 << 20, or
  // 10485760, bytes per file.
  EXPECT_EQ(absent.ReviewMaxBatchFiles(), 2);
  EXPECT_EQ(absent.ReviewMaxFileBytes(), 10 << 20);
  EXPECT_EQ(absent.ResultDir(), "./data/reviews");
  // A missing service is a failed precondition, so it is thrown instead of returned in the
  // outcome, and no record is written.
  try {
    off.SubmitAudit(ctx_, {7, "tax_risk", "", "a.pdf", "x", "r"});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrReviewNotConfigured));
  }
  EXPECT_EQ(orm::From<AIAnalysis>(ctx_, *db_).Count(), 0);
  // An unfinished review read without the service.
  SubmitOutcome s = Audit(7, "req-off");
  try {
    off.Refresh(ctx_, 7, s.analysis.id);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, kErrReviewNotConfigured));
  }
  EXPECT_EQ(off.Generate(ctx_, 7, "repeat", "P").status, "completed");
}

// Runs each fixture test once per database backend and puts the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, AIAnalysisTest,
                         ::testing::ValuesIn(database::testing::Backends()), [](const auto& info) {
                           return database::testing::BackendName(info.param);
                         });

}  // namespace
}  // namespace tamrel::aianalysiscrud
