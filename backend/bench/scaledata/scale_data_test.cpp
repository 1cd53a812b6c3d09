#include "bench/scaledata/scale_data.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/auth/password.hpp"
#include "internal/database/database.hpp"
#include "internal/logger/logger.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::scaledata {
namespace {

namespace fs = std::filesystem;

// A small company: enough to cross months, share days between logs and give every
// kind of record a few rows, while the test stays well under a second of writes.
Sizes Tiny() {
  Sizes s;
  s.members = 30;
  s.user_members = 4;
  s.projects = 5;
  s.p1_people = 4;
  s.p1_logs = 100;
  s.logs_per_project = 30;
  s.attendance_days = 30;
  s.journal_lines = 600;
  s.materials = 10;
  s.material_lines = 40;
  s.lines_per_doc = 4;
  s.reports = 6;
  s.attachments = 9;
  return s;
}

class ScaleDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
  }
  void TearDown() override {
    fs::remove_all(dir_);
    logger::SetSink(nullptr);
  }

  // A fresh database in its own folder, filled with `seed`.
  std::unique_ptr<sql::DB> Make(const std::string& name, uint64_t seed, Summary* sum) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    auto db = sql::DB::Open("sqlite", (d / "tamrel.db").string());
    PrepareSchema(ctx_, *db);
    Options o;
    o.seed = seed;
    o.sizes = Tiny();
    o.password = "Scale-pass-1";
    o.upload_dir = (d / "uploads").string();
    *sum = MakeScaleData(ctx_, *db, o);
    return db;
  }

  int64_t Int(sql::DB& db, const std::string& q) { return db.QueryRow(ctx_, q)->Int64(0); }

  // The records' content without ids of other tables or time stamps, in a stable order.
  std::string Content(sql::DB& db) {
    std::string out;
    for (const char* q : {
             "SELECT code || name || gender || title || hire_date FROM members ORDER BY code",
             "SELECT w.code || w.work_date || w.status || w.order_numbers || t.operator || t.hours "
             "|| t.start_time "
             "FROM work_logs w JOIN work_log_tasks t ON t.work_log_id = w.id ORDER BY w.code, "
             "t.seq",
             "SELECT name || work_date || work_hours || salary FROM hr_monthly_records ORDER BY id",
             "SELECT account_code || entry_date || order_number || debit || credit || "
             "material_name FROM "
             "journal_entries ORDER BY id",
             "SELECT d.code || d.doc_type || i.material_code || i.qty || i.amount FROM "
             "material_docs d JOIN "
             "material_doc_items i ON i.doc_id = d.id ORDER BY d.code, i.seq",
             "SELECT owner_type || name || file_url FROM attachments ORDER BY id",
         }) {
      for (const sql::Row& r : db.Query(ctx_, q)) out += r.Text(0) + "\n";
    }
    return out;
  }

  const fs::path dir_ =
      fs::temp_directory_path() / ("tamrel-scaledata-test-" + std::to_string(getpid()));
  Ctx ctx_ = Ctx::Background();
};

TEST_F(ScaleDataTest, FillsEveryKindOfRecordCoherently) {
  Summary sum;
  auto db = Make("a", 1, &sum);
  const Sizes s = Tiny();
  const int days = s.attendance_days;

  EXPECT_EQ(sum.counts["members"], s.members);
  EXPECT_EQ(sum.counts["projects"], s.projects);
  EXPECT_EQ(sum.counts["work_logs"], s.p1_logs + (s.projects - 1) * s.logs_per_project);
  EXPECT_EQ(sum.counts["work_log_tasks"], 2 * sum.counts["work_logs"]);
  EXPECT_EQ(sum.counts["hr_monthly_records"], s.members * days + s.members * 12);
  EXPECT_EQ(sum.counts["journal_entries"], s.journal_lines);
  EXPECT_EQ(sum.counts["material_doc_items"], s.material_lines);
  EXPECT_EQ(sum.counts["aggregate_reports"], s.reports);
  EXPECT_EQ(sum.counts["attachments"], s.attachments);
  EXPECT_EQ(sum.users.size(), static_cast<size_t>(s.user_members + 1));

  // P1 and its ten-person kind of team: only its own people log on it.
  EXPECT_EQ(Int(*db,
                "SELECT COUNT(*) FROM work_logs w JOIN projects p ON p.id = w.project_id "
                "WHERE p.code = 'P1' AND p.id = " +
                    std::to_string(sum.p1_id)),
            s.p1_logs);
  EXPECT_EQ(
      Int(*db,
          "SELECT COUNT(DISTINCT t.operator_member_id) FROM work_log_tasks t JOIN work_logs w ON "
          "w.id = t.work_log_id WHERE w.project_id = " +
              std::to_string(sum.p1_id)),
      s.p1_people);

  // The daily hour budget holds: no one books more on a day than the attendance of that
  // day, and every booked day has attendance.
  EXPECT_EQ(
      Int(*db,
          "SELECT COUNT(*) FROM (SELECT t.operator_member_id AS m, w.work_date AS d, SUM(t.hours) "
          "AS h "
          "FROM work_log_tasks t JOIN work_logs w ON w.id = t.work_log_id GROUP BY 1, 2) u "
          "LEFT JOIN hr_monthly_records a ON a.member_id = u.m AND a.work_date = u.d AND "
          "a.record_type = 'attendance' WHERE a.id IS NULL OR u.h > a.work_hours OR u.h <= 0"),
      0);
  // Operators are members of the organisation on the log's project sheet.
  EXPECT_EQ(Int(*db,
                "SELECT COUNT(*) FROM work_log_tasks t JOIN work_logs w ON w.id = t.work_log_id "
                "LEFT JOIN project_members pm ON pm.project_id = w.project_id AND pm.member_id = "
                "t.operator_member_id LEFT JOIN members m ON m.id = t.operator_member_id AND "
                "m.org_id = " +
                    std::to_string(sum.org_id) +
                    " WHERE pm.id IS NULL OR m.id IS NULL OR m.name <> t.operator"),
            0);
  // Journal lines are booked on leaves of the standard R&D tree and name their project
  // and one of its order numbers.
  EXPECT_EQ(Int(*db,
                "SELECT COUNT(*) FROM journal_entries j LEFT JOIN account_subjects a ON a.id = "
                "j.account_subject_id AND a.code = j.account_code AND a.org_id IS NULL "
                "LEFT JOIN projects p ON p.id = j.project_id WHERE a.id IS NULL OR j.account_code "
                "NOT LIKE "
                "'4301%' OR p.id IS NULL OR instr(p.order_numbers, j.order_number) = 0 OR "
                "substr(j.entry_date, 1, 4) <> '2026'"),
            0);
  // The stored reports are the worktime generator's, with rows, on projects of the org.
  EXPECT_EQ(Int(*db,
                "SELECT COUNT(*) FROM aggregate_reports r WHERE r.report_type <> 'worktime' OR "
                "NOT EXISTS (SELECT 1 FROM aggregate_report_rows x WHERE x.report_id = r.id)"),
            0);
  // Every attachment's file is on disk with the recorded size.
  for (const sql::Row& r : db->Query(ctx_, "SELECT file_url, size_bytes FROM attachments")) {
    const fs::path f = dir_ / "a" / "uploads" / r.Text(0).substr(std::string("/uploads/").size());
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(f)), r.Int64(1));
  }

  // Every account logs in with the one password; the administrator is not held at a
  // forced change and, like the users, holds a grant on every project.
  for (const sql::Row& r :
       db->Query(ctx_, "SELECT account, password_hash, must_change_password FROM users")) {
    EXPECT_TRUE(auth::CheckPassword(r.Text(1), "Scale-pass-1")) << r.Text(0);
    EXPECT_EQ(r.Int64(2), 0) << r.Text(0);
  }
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM user_project_permissions WHERE authorized = 1"),
            (s.user_members + 1) * s.projects);
}

TEST_F(ScaleDataTest, SameSeedSameDataOtherSeedOtherData) {
  Summary a, b, c;
  auto da = Make("a", 7, &a);
  auto db = Make("b", 7, &b);
  auto dc = Make("c", 8, &c);
  EXPECT_EQ(Content(*da), Content(*db));
  EXPECT_NE(Content(*da), Content(*dc));
  EXPECT_EQ(a.counts, c.counts);
}

TEST_F(ScaleDataTest, RefusesADatabaseThatHoldsAnOrganisation) {
  Summary sum;
  auto db = Make("a", 1, &sum);
  Options o;
  o.sizes = Tiny();
  o.upload_dir = (dir_ / "a" / "uploads").string();
  EXPECT_THROW(MakeScaleData(ctx_, *db, o), std::exception);
  EXPECT_EQ(Int(*db, "SELECT COUNT(*) FROM organizations"), 1);
}

}  // namespace
}  // namespace tamrel::scaledata
