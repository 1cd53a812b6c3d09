#pragma once
// A company-year of records for trying the system at volume: one organisation with its
// R&D members, projects, work logs, attendance and salary rows, journal lines, material
// documents, stored reports and attachments, written straight into a migrated database
// in batches. The same seed always gives the same records (time stamps aside), so that
// benches and browser suites can name what they expect to find.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::scaledata {

// The calendar year of every dated record: the year the data set was made for, so that
// the pages that open on the current year show it.
inline constexpr int kYear = 2026;

// How much of each kind is made.
struct Sizes {
  int members = 300;       // R&D members of the register
  int user_members = 20;   // the first members, each with a login user "scaleNN"
  int projects = 50;       // "P1" and the others
  int p1_people = 10;      // P1's team: the first members
  int p1_logs = 3000;      // two task rows each
  int logs_per_project = 540;
  int attendance_days = 250;  // per member, the first working days of the year (at most 250)
  int journal_lines = 200000;
  int materials = 200;
  int material_lines = 20000;
  int lines_per_doc = 10;
  int reports = 500;      // project worktime reports, one per project and month
  int attachments = 2000;

  // The company-year.
  static Sizes Full() { return {}; }
  // For CI: P1's logs, the attendance and the journal stay; the rest shrinks.
  static Sizes Reduced();
};

struct Options {
  uint64_t seed = 1;
  Sizes sizes;
  // The password of "admin" and of every "scaleNN" user; empty: a random one.
  std::string password;
  // Where the attachment files go (the server's data/uploads).
  std::string upload_dir;
};

struct Summary {
  uint64_t org_id = 0;
  uint64_t p1_id = 0;
  std::string password;
  std::vector<std::string> users;  // the accounts, "admin" first
  std::map<std::string, int64_t> counts;  // table -> rows after the fill
  double seconds = 0;

  // {"org_id","p1_id","password","users","counts","seconds"} on one line.
  std::string JSON() const;
};

// The working days of the year in order (weekdays without the public holidays): 250.
const std::vector<std::string>& WorkingDays();

// What the server's start does to a database before it serves: the embedded migrations,
// the automatic migration and the seed data (the administrator and the standard subjects).
void PrepareSchema(const Ctx& ctx, sql::DB& db);

// Fills a prepared database that holds nothing but the seed data. Throws tamrel::Error
// when it holds more (an organisation already exists) or a write fails.
Summary MakeScaleData(const Ctx& ctx, sql::DB& db, const Options& opts);

}  // namespace tamrel::scaledata
