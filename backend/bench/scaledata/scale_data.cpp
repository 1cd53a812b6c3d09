/*
 * Fills a database that has its schema and seeded administrator, but no organisation yet, with one
 * company's year of linked records. A single object runs the steps in a fixed order, because later
 * steps use the ids, names, teams and logged months that earlier ones leave in its fields. The
 * steps share one random source, so an added, dropped or moved draw changes the data made after
 * it. Steps that insert their own rows use one transaction each, so a failure leaves the finished
 * steps in place. The summary gathers ids, accounts, the password and row counts along the way.
 */
#include "bench/scaledata/scale_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "internal/auth/password.hpp"
#include "internal/constants/type.hpp"
#include "internal/database/migrate.hpp"
#include "internal/database/models.hpp"
#include "internal/model/account_subject.hpp"
#include "internal/model/attachment.hpp"
#include "internal/model/catalog.hpp"
#include "internal/model/hr_record.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/journal_entry.hpp"
#include "internal/model/material_doc.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/model/report.hpp"
#include "internal/model/work_log.hpp"
#include "internal/seed/seed.hpp"
#include "internal/usecase/reporting/hour_reports.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::scaledata {

namespace {

using orm::Decimal;

// The row count passed to each CreateBatch call. Steps with very many rows also empty their own
// buffer at twenty times this, 10,000 rows, to bound memory.
constexpr size_t kBatch = 500;
// Attendance of every working day: 08:30 to 17:30 less the lunch hour.
constexpr int kDayHundredths = 800;
// Used for attendance rows only. WorkLogs starts its first task at 8 * 60 + 30 minutes on its own,
// so a change here has to be made there too.
constexpr const char* kDayStart = "08:30";
constexpr const char* kDayEnd = "17:30";
constexpr const char* kOrgName = "衡川精密制造有限公司";
// Members picks from this with i % 6 and derives the codes CC01 to CC06 from the same remainder,
// so the length and that divisor must change together.
constexpr const char* kCostCenters[] = {"研发一部", "研发二部", "研发三部",
                                        "研发四部", "研发五部", "研发六部"};

// A deterministic source on the seed; only its raw 64-bit outputs are used, so the same
// seed gives the same data whatever the standard library's distributions do.
class Rand {
 public:
  // Unsigned arithmetic wraps, which is well defined, and the multiplier is odd, so two different
  // seeds cannot give the same engine seed. Seed 0 starts from the added constant.
  explicit Rand(uint64_t seed) : g_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {}
  uint64_t Next() { return g_(); }
  // 0 <= n < bound.
  int Below(int bound) {
    // A bound of 1 or less gives 0 without taking a draw, so the division never sees zero and the
    // sequence does not advance.
    return bound <= 1 ? 0 : static_cast<int>(g_() % static_cast<uint64_t>(bound));
  }
  // Below(100) gives 0 to 99, so 0 percent is never true and 100 percent is always true; either
  // way one draw is used.
  bool Chance(int percent) { return Below(100) < percent; }

 private:
  std::mt19937_64 g_;
};

// Two digits are a minimum width, not a limit: 7 becomes 07, while 1234 keeps its four digits.
std::string Code(std::string_view prefix, int64_t n) {
  return fmt::format("{}-{}-{:02d}", prefix, kYear, n);
}

// Takes minutes since midnight, so 510 gives 08:30. Nothing wraps at 24 hours; callers keep within
// one day.
std::string Clock(int minutes) { return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60); }

// Hundredths of an hour as a decimal with two places.
Decimal Hours(int hundredths) { return Decimal::FromScaled(hundredths, 2); }

const char* kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄", "周", "吴",
                           "徐", "孙", "胡", "朱", "高", "林", "何", "郭", "马", "罗"};
const char* kGiven[] = {"伟",   "芳",   "娜",   "敏",   "静",   "磊",   "强",   "洋",
                        "勇",   "艳",   "杰",   "军",   "涛",   "明",   "超",   "秀英",
                        "桂英", "建华", "志强", "海燕", "晓东", "文博", "子涵", "宇航",
                        "欣怡", "浩然", "雨桐", "俊杰", "思远", "嘉怡"};

// Distinct names for `n` people, shuffled by the seed.
std::vector<std::string> PeopleNames(int n, Rand& r) {
  std::vector<std::string> all;
  for (const char* s : kSurnames) {
    for (const char* g : kGiven) all.push_back(std::string(s) + g);
  }
  // A Fisher-Yates shuffle from the back: position i - 1 swaps with a position from 0 to i - 1. It
  // covers the whole list even when few names are wanted, so it takes 599 draws for any n and
  // later data does not shift with the head count.
  for (size_t i = all.size(); i > 1; --i)
    std::swap(all[i - 1], all[static_cast<size_t>(r.Below(static_cast<int>(i)))]);
  std::vector<std::string> out;
  // Person 600 gets the name at position 0 with 600 appended, person 601 the one at position 1
  // with 601, and so on.
  for (int i = 0; i < n; ++i) {
    // Beyond the 600 combinations a number keeps the names apart.
    out.push_back(i < static_cast<int>(all.size())
                      ? all[static_cast<size_t>(i)]
                      : fmt::format("{}{}", all[static_cast<size_t>(i) % all.size()], i));
  }
  return out;
}

// An address under /uploads/ in the form the upload handler gives (a UUID and the
// extension), drawn from the seed instead of the random source.
std::string UploadName(Rand& r, std::string_view ext) {
  // Two draws supply the hex digits. The fixed 4 marks the UUID version, and 0x8000 over 14 random
  // bits makes the fourth group begin with 8, 9, a or b, the standard variant. The parts taken
  // from b, bits 48 to 61 and the low 48, do not overlap.
  const uint64_t a = r.Next(), b = r.Next();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}.{}", a >> 32, (a >> 16) & 0xffff,
                     a & 0xfff, 0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL, ext);
}

// The company's registration and address, which its projects' applications repeat.
template <typename Record>
void SetCompanyAddress(Record& r) {
  // Works for any record type with these five field names; here the organisation and the projects
  // use it, so both carry the same values.
  r.credit_code = "91330100MA2SCALE01";
  r.province = "浙江省";
  r.city = "杭州市";
  r.district = "余杭区";
  r.address = "衡川路 88 号";
}

// Writes the lines of each stored record (lines[i] belongs to records[i]) in batches,
// each line first given its record's id through `record_id`.
template <typename Record, typename LinesOfOne, typename Line>
void CreateLines(const Ctx& ctx, sql::Tx& tx, const std::vector<Record>& records,
                 std::vector<LinesOfOne>& lines, uint64_t Line::*record_id) {
  std::vector<Line> rows;
  size_t n = 0;
  // std::size accepts both the fixed pairs of work-log tasks and the vectors of document items.
  // Counting first lets the flat list be reserved once.
  for (const LinesOfOne& of_one : lines) n += std::size(of_one);
  rows.reserve(n);
  for (size_t i = 0; i < records.size(); ++i) {
    // The lines are moved out, so the caller's lists must not be read afterwards. The records must
    // already be stored, since an id still at 0 would link the lines to nothing, and lines needs
    // at least as many entries as records.
    for (Line& line : lines[i]) {
      line.*record_id = records[i].id;
      rows.push_back(std::move(line));
    }
  }
  orm::CreateBatch(ctx, tx, rows, kBatch);
}

// The position in members_ matters as much as the id: teams and logins both refer to people by
// that index.
struct Person {
  uint64_t id = 0;
  std::string name;
};

struct ProjectInfo {
  uint64_t id = 0;
  std::string code;
  std::string name;
  // Holds exactly two numbers; work logs and journal lines choose between them with a remainder of
  // 2.
  std::vector<std::string> order_numbers;
  bool capitalized = false;
  // The first entry is the project's leader and owner.
  std::vector<int> team;  // indexes into the members
};

// The leaf subjects of the R&D expense tree that lines are booked on, by weight (of 20).
struct LeafShare {
  // Joined to the six-digit parent code, so 430102 with 02 gives 43010202. Journal also compares
  // this text with 02 to find the material lines.
  const char* suffix;  // after 430101 or 430102
  // The weights add up to 20, so 8 means about 40 percent of the journal lines and 1 about 5
  // percent.
  int weight;
  const char* summary;
};
constexpr LeafShare kLeaves[] = {
    {"01", 8, "计提研发人员工资"}, {"02", 6, "领用研发材料"}, {"03", 2, "计提研发设备折旧"},
    {"04", 1, "无形资产摊销"},     {"05", 1, "新产品设计费"}, {"06", 1, "研发差旅费"},
    {"0702", 1, "支付委托研发费"},
};

class Filler {
 public:
  // The context, database and options are kept by reference, and s_ refers to the sizes inside the
  // options, so the caller's objects must outlive this one.
  Filler(const Ctx& ctx, sql::DB& db, const Options& opts)
      : ctx_(ctx), db_(db), opts_(opts), s_(opts.sizes), r_(opts.seed) {}

  Summary Run();

 private:
  void CheckEmpty();
  void Accounts();
  void Members();
  void Projects();
  void WorkLogs();
  void HRRows();
  void Materials();
  void Journal();
  void MaterialDocs();
  void Reports();
  void Attachments();
  void Count();

  // The member indexes of project `p` (0-based; 0 is P1).
  std::vector<int> TeamOf(int p) const;

  const Ctx& ctx_;
  sql::DB& db_;
  const Options& opts_;
  const Sizes& s_;
  Rand r_;
  Summary sum_;

  // Stays 0 until Accounts has stored the organisation; every later step that writes company rows
  // depends on it.
  uint64_t org_id_ = 0;
  uint64_t admin_id_ = 0;
  std::string admin_name_;
  // Entry i belongs to member i, so a member index below user_members is also a valid index here.
  std::vector<uint64_t> user_ids_;  // the scaleNN users
  std::vector<Person> members_;
  std::vector<ProjectInfo> projects_;
  std::vector<model::Material> materials_;
  std::vector<uint64_t> report_ids_;
  // Lets Reports skip a project and month for which no work log was made.
  std::set<std::pair<int, int>> logged_months_;  // (project index, month 1-12) with logs
};

Summary Filler::Run() {
  const auto t0 = std::chrono::steady_clock::now();
  // Runs before anything is written, so a refused database stays as it was.
  CheckEmpty();
  // A given password must be one that the log-in form accepts.
  if (!opts_.password.empty()) auth::ValidatePassword(opts_.password);
  // A generated password does not come from the seed, so it differs between runs with equal seeds.
  // The plain text is kept in the summary because the database receives only the hash.
  sum_.password = opts_.password.empty() ? auth::RandomPassword() : opts_.password;
  Accounts();
  Members();
  Projects();
  WorkLogs();
  HRRows();
  Materials();
  Journal();
  MaterialDocs();
  Reports();
  Attachments();
  Count();
  sum_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A member is not moved on return by itself; without std::move the summary would be copied. The
  // object is finished after this, so one object serves one run.
  return std::move(sum_);
}

void Filler::CheckEmpty() {
  if (orm::From<model::Organization>(ctx_, db_).Count() > 0) {
    throw Error("the database already holds an organisation; the scale data needs a fresh one");
  }
  // P1's team and the people with logins both start at member 0, so the member count must cover
  // the larger group, not their sum: 30 P1 people and 12 logins need at least 30 members. Two P1
  // people are the minimum because every work log has two tasks, done by two neighbours in the
  // team.
  if (s_.members < std::max(s_.p1_people, s_.user_members) || s_.projects < 1 || s_.p1_people < 2) {
    throw Error("scale data sizes: need at least 2 P1 people, one project and enough members");
  }
}

void Filler::Accounts() {
  std::optional<model::User> admin = orm::From<model::User>(ctx_, db_)
                                         .Where("account = ?", std::string(seed::kAdminAccount))
                                         .FirstOptional();
  if (!admin) throw Error("the seeded administrator is missing");
  admin_id_ = admin->id;
  admin_name_ = admin->name;
  // One hash for every account: they share the password, and bcrypt's cost is paid once.
  const std::string hash = auth::HashPassword(sum_.password);
  sum_.users.push_back(admin->account);

  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    // Replaces the seeded password and lifts the forced change, so the administrator can log in at
    // once with the password in the summary.
    orm::From<model::User>(ctx_, tx)
        .Where("id = ?", admin_id_)
        .Updates({{"password_hash", hash}, {"must_change_password", false}});

    model::Organization org;
    org.code = ucbase::NextCode<model::Organization>(ctx_, tx, "ORG", std::nullopt);
    org.name = kOrgName;
    SetCompanyAddress(org);
    orm::Create(ctx_, tx, org);
    // The id is known only after Create, and the links below and all later steps need it.
    org_id_ = org.id;
    sum_.org_id = org.id;

    model::Role role;
    role.code = ucbase::NextCode<model::Role>(ctx_, tx, "ROL", std::nullopt);
    role.name = "研发业务员";
    orm::Create(ctx_, tx, role);
    std::vector<model::RoleModulePermission> perms;
    // The list of permissions is read from the constants, so a module added there is granted to
    // this role too unless it is excluded here.
    for (constants::ModuleKey key : constants::AllPermissions()) {
      // Everything but the administrator's own pages.
      if (key == constants::kModulePermissionManagement || key == constants::kModuleSystemConfig)
        continue;
      model::RoleModulePermission p;
      p.role_id = role.id;
      p.module = std::string(key);
      p.enabled = true;
      perms.push_back(std::move(p));
    }
    orm::CreateBatch(ctx_, tx, perms, kBatch);

    // The administrator is linked to the organisation but gets no entry in roles, so the business
    // role goes only to the scale users.
    std::vector<model::OrganizationUser> links{{org_id_, admin_id_}};
    std::vector<model::UserRole> roles;
    for (int i = 1; i <= s_.user_members; ++i) {
      model::User u;
      u.code = Code("USR", i);  // after the administrator's USR-YYYY-00
      u.account = fmt::format("scale{:02d}", i);
      u.password_hash = hash;
      u.name = "";  // filled from the member below
      u.status = "enabled";
      // Stored one at a time, unlike the other rows, because the link and role rows built in this
      // same pass need the new id.
      orm::Create(ctx_, tx, u);
      user_ids_.push_back(u.id);
      sum_.users.push_back(u.account);
      links.push_back({org_id_, u.id});
      roles.push_back({u.id, role.id});
    }
    orm::CreateBatch(ctx_, tx, links, kBatch);
    orm::CreateBatch(ctx_, tx, roles, kBatch);
  });
}

void Filler::Members() {
  const std::vector<std::string> names = PeopleNames(s_.members, r_);
  const char* titles[] = {"助理工程师", "工程师", "高级工程师"};
  const char* positions[] = {"研发工程师", "工艺工程师", "测试工程师", "技术员"};
  // The repeated entry doubles its chance: half of the members get it, a quarter each of the other
  // two.
  const char* educations[] = {"大专", "本科", "本科", "硕士"};
  const char* majors[] = {"机械设计", "材料科学", "电气自动化", "化学工程"};
  std::vector<model::Member> rows;
  for (int i = 0; i < s_.members; ++i) {
    model::Member m;
    m.code = Code("MBR", i + 1);
    m.org_id = org_id_;
    m.name = names[static_cast<size_t>(i)];
    m.gender = r_.Chance(60) ? "男" : "女";
    // The step of 37 keeps numbers apart without a draw: member 0 gets 13810000000 and member 1
    // gets 13810000037.
    m.phone = fmt::format("138{:08d}", 10000000 + i * 37);
    // The first members take the logins in order, which sets up the shared index that WorkLogs
    // relies on for a log's creator.
    if (i < s_.user_members) m.user_id = user_ids_[static_cast<size_t>(i)];
    // Indexes 24, 49, 74 and so on are external, which is 4 percent of the staff.
    m.category = i % 25 == 24 ? "external" : "employee";
    m.title = titles[r_.Below(3)];
    m.position = positions[r_.Below(4)];
    m.cost_center_code = fmt::format("CC{:02d}", i % 6 + 1);
    m.cost_center_name = kCostCenters[i % 6];
    m.education = educations[r_.Below(4)];
    m.major = majors[r_.Below(4)];
    // Days stop at 28 so that the date exists in every month, February included. Years run from
    // 2010 to 2024.
    m.hire_date =
        fmt::format("{}-{:02d}-{:02d}", 2010 + r_.Below(15), r_.Below(12) + 1, r_.Below(28) + 1);
    m.first_contract_date = m.hire_date;
    m.contract_count = 1 + r_.Below(3);
    m.contract_expire_date = fmt::format("{}-12-31", kYear + 1 + r_.Below(3));
    rows.push_back(std::move(m));
  }
  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    orm::CreateBatch(ctx_, tx, rows, kBatch);
    // Accounts left the user names empty, as the members did not exist yet; they are copied here
    // so a login and its member show the same name.
    for (int i = 0; i < s_.user_members; ++i) {
      orm::From<model::User>(ctx_, tx)
          .Where("id = ?", user_ids_[static_cast<size_t>(i)])
          .Updates({{"name", rows[static_cast<size_t>(i)].name}});
    }
  });
  // Filled after the transaction, when the rows carry their ids, and in row order, so that index i
  // still means the same person.
  for (const model::Member& m : rows) members_.push_back({m.id, m.name});
}

std::vector<int> Filler::TeamOf(int p) const {
  std::vector<int> team;
  if (p == 0) {
    for (int i = 0; i < s_.p1_people; ++i) team.push_back(i);
    return team;
  }
  // The other members spread round the other projects, one project each.
  const int others = s_.members - s_.p1_people;
  // Deals people out like cards. With 8 projects, person 0 of this pool goes to project 1, person
  // 6 to project 7 and person 7 to project 1 again. Only p of 1 or more gets here, so there are at
  // least two projects and the divisor is not zero.
  for (int k = 0; k < others; ++k) {
    if (k % (s_.projects - 1) == p - 1) team.push_back(s_.p1_people + k);
  }
  // Too small a pool leaves some projects short, and they then share people. With 3 others and 6
  // projects, p = 5 gets nobody above and takes pool positions 4 % 3 = 1 and 5 % 3 = 2.
  while (team.size() < 2)
    team.push_back(s_.p1_people + (p - 1 + static_cast<int>(team.size())) % std::max(others, 1));
  return team;
}

void Filler::Projects() {
  const char* fields[] = {"先进制造与自动化", "新材料", "电子信息", "高技术服务"};
  const char* types[] = {"自主研发", "合作研发"};
  const char* statuses[] = {"implementing", "implementing", "implementing", "accepting",
                            "applying"};
  std::vector<model::Project> rows;
  for (int p = 0; p < s_.projects; ++p) {
    ProjectInfo info;
    info.code = fmt::format("P{}", p + 1);
    // The code is shown beside the name everywhere, so the name does not repeat it.
    info.name = p == 0 ? std::string("高精度伺服阀体试制") : fmt::format("研发项目{:02d}", p + 1);
    // Every fifth project is capitalised (order numbers beginning with 12), the rest are
    // expensed (14): the reports tell the two apart by that prefix.
    info.capitalized = p % 5 == 4;
    const char* nature = info.capitalized ? "12" : "14";
    // Nature, two-digit year, three-digit project number and a running 01 or 02. The fifth
    // project, p = 4, is capitalised and gets 12, the year, 005 and 01.
    info.order_numbers = {fmt::format("{}{:02d}{:03d}01", nature, kYear % 100, p + 1),
                          fmt::format("{}{:02d}{:03d}02", nature, kYear % 100, p + 1)};
    info.team = TeamOf(p);
    model::Project m;
    m.code = info.code;
    m.org_id = org_id_;
    m.creator_user_id = admin_id_;
    m.name = info.name;
    m.apply_unit = kOrgName;
    SetCompanyAddress(m);
    m.apply_category = "企业自主立项";
    m.budget = Decimal::FromScaled(60 + r_.Below(60), 0);  // 万元, as budgets are kept
    m.field_type = fields[p % 4];
    m.project_type = types[p % 2];
    m.status = p == 0 ? "implementing" : statuses[p % 5];
    m.template_key = "project_application_v1";
    m.start_time = fmt::format("{}-01-01", kYear);
    m.end_time = fmt::format("{}-12-31", kYear);
    m.description =
        orm::LongText(fmt::format("{}：研究工艺参数与试制方案，形成可量产的技术路线。", info.name));
    m.order_numbers = orm::LongText(info.order_numbers[0] + "\n" + info.order_numbers[1]);
    rows.push_back(std::move(m));
    // Moved only now, because the row above still reads its name, code and order numbers.
    projects_.push_back(std::move(info));
  }
  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    orm::CreateBatch(ctx_, tx, rows, kBatch);
    // Rows and projects_ were filled in one loop, so equal positions are the same project. The
    // team and grant rows below need these ids.
    for (size_t p = 0; p < rows.size(); ++p) projects_[p].id = rows[p].id;
    sum_.p1_id = projects_[0].id;

    std::vector<model::ProjectMember> team_rows;
    std::vector<model::UserProjectPermission> grants;
    for (const ProjectInfo& info : projects_) {
      for (size_t k = 0; k < info.team.size(); ++k) {
        const Person& person = members_[static_cast<size_t>(info.team[k])];
        model::ProjectMember pm;
        pm.project_id = info.id;
        pm.member_id = person.id;
        pm.member_source = "internal";
        pm.name = person.name;
        pm.work_unit = kOrgName;
        // Tied to the owner update further down, which also takes the first team member; both must
        // follow the same rule.
        pm.project_role = k == 0 ? "项目负责人" : "研发人员";
        pm.research_content = "工艺试制与测试";
        pm.invest_months = "12";
        team_rows.push_back(std::move(pm));
      }
      // The administrator and every scale user are granted every project, whether or not they are
      // in its team, so any of these accounts can open any project.
      grants.push_back({admin_id_, info.id, true});
      for (uint64_t u : user_ids_) grants.push_back({u, info.id, true});
    }
    orm::CreateBatch(ctx_, tx, team_rows, kBatch);
    orm::CreateBatch(ctx_, tx, grants, kBatch);
    // The owner of a project is its first team member.
    for (const ProjectInfo& info : projects_) {
      orm::From<model::Project>(ctx_, tx)
          .Where("id = ?", info.id)
          .Updates({{"owner_id", members_[static_cast<size_t>(info.team[0])].id}}, false);
    }
  });
}

void Filler::WorkLogs() {
  const std::vector<std::string>& days = WorkingDays();
  // Capped at the working days of the year, since day numbers index that list. HRRows uses the
  // same limit, so each logged day also has attendance rows.
  const int ndays = std::min<int>(s_.attendance_days, static_cast<int>(days.size()));
  // Hundredths of an hour already booked per member and day: no day goes past the
  // attendance, as the daily hour budget of the work-log form demands.
  std::vector<int> used(static_cast<size_t>(s_.members) * static_cast<size_t>(ndays), 0);
  const char* processes[] = {"下料", "粗加工", "热处理", "精加工", "装配", "检测"};
  const char* equipment[] = {"数控车床", "加工中心", "热处理炉", "三坐标测量机"};
  const char* plans[] = {"方案设计", "样品试制", "小批试制", "测试验证"};

  std::vector<model::WorkLog> logs;
  std::vector<std::array<model::WorkLogTask, 2>> log_tasks;
  // Runs on across projects, so no two logs share a code.
  int64_t code_no = 0;
  for (int p = 0; p < s_.projects; ++p) {
    const ProjectInfo& info = projects_[static_cast<size_t>(p)];
    const int n = p == 0 ? s_.p1_logs : s_.logs_per_project;
    const int team = static_cast<int>(info.team.size());
    int prev_day = -1, slot = 0;
    for (int k = 0; k < n; ++k) {
      // Spreads n logs evenly in date order. With 500 logs over 250 days, logs 0 and 1 fall on day
      // 0 and log 3 on day 1. As k stays below n, the result stays below ndays; the product is
      // 64-bit so large sizes do not overflow.
      const int day = static_cast<int>(static_cast<int64_t>(k) * ndays / n);
      // Counts the logs of this project within one day, from 0, so that each of them goes to other
      // people.
      slot = day == prev_day ? slot + 1 : 0;
      prev_day = day;
      model::WorkLog w;
      w.project_id = info.id;
      w.code = Code("RZ", ++code_no);
      w.work_date = days[static_cast<size_t>(day)];
      // Characters 5 and 6 of YYYY-MM-DD are the month.
      logged_months_.insert({p, std::stoi(w.work_date.substr(5, 2))});
      // The year falls into four equal phases: day is below ndays, so the index is 0 to 3.
      w.plan = plans[day * 4 / ndays];
      w.order_numbers = info.order_numbers[static_cast<size_t>(k % 2)];
      w.product_code = fmt::format("CP-{}-{:02d}", info.code, k % 3 + 1);
      w.product_name = fmt::format("{}试制件{}", info.code, k % 3 + 1);
      w.batch_no = fmt::format("SN{:02d}{:03d}", kYear % 100, day / 5 + 1);
      w.dev_qty = Decimal::FromScaled(1 + r_.Below(20), 0);
      w.work_content = fmt::format("{}：{}", w.plan, "按工艺卡完成试制并记录参数");
      w.trial_purpose = "验证工艺参数的稳定性";
      w.process_requirements = "按图纸公差加工，首件检验";
      w.trial_situation = r_.Chance(90) ? "试制正常" : "首件尺寸超差，已调整后复试";
      w.status = r_.Chance(85) ? "effective" : "draft";
      w.template_key = "work_log_v1";
      std::array<model::WorkLogTask, 2> tasks;
      // The same expression as for task 0 below, so the lead is always the principal; change both
      // together.
      const int lead = info.team[static_cast<size_t>((2 * slot + day) % team)];
      for (int t = 0; t < 2; ++t) {
        // Each log takes two neighbours, the next log of the day the following two, and the day
        // shifts the start. In a team of 5 on day 3, slot 0 takes positions 3 and 4, and slot 1
        // takes 0 and 1.
        const int who = info.team[static_cast<size_t>((2 * slot + t + day) % team)];
        int& booked =
            used[static_cast<size_t>(who) * static_cast<size_t>(ndays) + static_cast<size_t>(day)];
        // P1 tasks want 2 or 2.5 hours, tasks of other projects 1 to 3.5 hours in half-hour steps.
        const int want = p == 0 ? 200 + 50 * r_.Below(2) : 100 + 50 * r_.Below(6);
        // Only what is left of the day is given: with 700 booked, a wish of 250 becomes 100. Once
        // the day is full the task is kept with 0 hours and equal start and end times.
        const int hours = std::max(0, std::min(want, kDayHundredths - booked));
        // A person's tasks follow one another without overlap. With 250 booked, 150 minutes have
        // gone and the next starts at 11:00. No lunch gap is left, so the latest end is 16:30.
        const int start = 8 * 60 + 30 + booked * 60 / 100;
        model::WorkLogTask& task = tasks[static_cast<size_t>(t)];
        task.seq = t + 1;
        task.process = processes[(k + t) % 6];
        task.equipment = equipment[(k + t) % 4];
        task.done_qty = Decimal::FromScaled(r_.Below(3), 0);
        task.start_time = Clock(start);
        task.end_time = Clock(start + hours * 60 / 100);
        task.hours = Hours(hours);
        task.operator_member_id = members_[static_cast<size_t>(who)].id;
        task.operator_name = members_[static_cast<size_t>(who)].name;
        task.duty_type = t == 0 ? "principal" : "collaborator";
        task.content = fmt::format("{}{}", task.process, "工序操作");
        // booked refers into the table, so this addition is what later tasks of that person and
        // day see.
        booked += hours;
      }
      // The principal writes the log when that person has a login; the administrator
      // otherwise.
      if (lead < s_.user_members) {
        w.creator_user_id = user_ids_[static_cast<size_t>(lead)];
        w.creator = members_[static_cast<size_t>(lead)].name;
      } else {
        w.creator_user_id = admin_id_;
        w.creator = admin_name_;
      }
      logs.push_back(std::move(w));
      log_tasks.push_back(std::move(tasks));
    }
  }
  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    // The logs must be stored first, since CreateLines copies their new ids into the tasks.
    orm::CreateBatch(ctx_, tx, logs, kBatch);
    CreateLines(ctx_, tx, logs, log_tasks, &model::WorkLogTask::work_log_id);
  });
}

void Filler::HRRows() {
  const std::vector<std::string>& days = WorkingDays();
  const int ndays = std::min<int>(s_.attendance_days, static_cast<int>(days.size()));
  std::vector<int> base_salary;
  // Drawn once per member, 8000 to 30000 in steps of 500, so a salary stays the same through all
  // twelve months.
  for (int i = 0; i < s_.members; ++i) base_salary.push_back(8000 + r_.Below(45) * 500);
  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    std::vector<model::HRMonthlyRecord> rows;
    rows.reserve(kBatch * 20);
    // Writes what has gathered and empties the buffer for reuse, still within the one transaction.
    auto flush = [&] {
      orm::CreateBatch(ctx_, tx, rows, kBatch);
      rows.clear();
    };
    for (int d = 0; d < ndays; ++d) {
      const std::string& day = days[static_cast<size_t>(d)];
      for (int i = 0; i < s_.members; ++i) {
        model::HRMonthlyRecord a;
        a.org_id = org_id_;
        a.member_id = members_[static_cast<size_t>(i)].id;
        a.record_type = "attendance";
        a.name = members_[static_cast<size_t>(i)].name;
        a.month = day.substr(0, 7);
        a.work_date = day;
        a.start_time = kDayStart;
        a.end_time = kDayEnd;
        // The same constant caps the hours in WorkLogs, so logged hours never exceed attendance.
        a.work_hours = Hours(kDayHundredths);
        rows.push_back(std::move(a));
      }
      // Checked once a day, after all members, so the buffer can pass 10,000 by a little less than
      // one day's rows.
      if (rows.size() >= kBatch * 20) flush();
    }
    for (int m = 1; m <= 12; ++m) {
      for (int i = 0; i < s_.members; ++i) {
        model::HRMonthlyRecord s;
        s.org_id = org_id_;
        s.member_id = members_[static_cast<size_t>(i)].id;
        s.record_type = "social_security";
        s.name = members_[static_cast<size_t>(i)].name;
        s.month = fmt::format("{}-{:02d}", kYear, m);
        const int salary = base_salary[static_cast<size_t>(i)];
        s.salary = Decimal::FromScaled(salary, 0);
        // The scale does the division: 8000 * 105 = 840000 with three places is 840.000. The fund
        // below works alike, 56000 with two places being 560.00.
        s.social_insurance = Decimal::FromScaled(salary * 105, 3);  // 10.5 %
        s.housing_fund = Decimal::FromScaled(salary * 7, 2);        // 7 %
        rows.push_back(std::move(s));
      }
    }
    // Writes the remainder, which can hold the last attendance rows together with the social
    // security rows.
    flush();
  });
}

void Filler::Materials() {
  const char* kinds[] = {"钢板", "铝棒", "铜排", "轴承", "密封圈", "螺栓", "树脂", "焊丝"};
  // Runs parallel to kinds: both use i % 8, so a new kind needs its unit at the same position.
  const char* units[] = {"kg", "kg", "kg", "件", "件", "件", "kg", "kg"};
  for (int i = 0; i < s_.materials; ++i) {
    model::Material m;
    m.org_id = org_id_;
    m.creator_user_id = admin_id_;
    m.code = Code("WL", i + 1);
    m.name = fmt::format("{}{:03d}", kinds[i % 8], i + 1);
    m.category = "原材料";
    m.spec = fmt::format("规格-{}", i % 17 + 1);
    m.unit = units[i % 8];
    materials_.push_back(std::move(m));
  }
  // Stores materials_ itself, so the kept records carry their ids for Journal and MaterialDocs.
  db_.Transaction(ctx_, [&](sql::Tx& tx) { orm::CreateBatch(ctx_, tx, materials_, kBatch); });
}

void Filler::Journal() {
  const std::vector<std::string>& days = WorkingDays();
  std::map<std::string, std::pair<uint64_t, std::string>> subjects;  // code -> id, name
  // Subjects with no organisation are the standard ones. They are read once, so the loop below
  // does no query per line.
  for (const model::AccountSubject& a :
       orm::From<model::AccountSubject>(ctx_, db_)
           .Where("org_id IS NULL AND code LIKE ?", std::string("4301%"))
           .Find()) {
    subjects[a.code] = {a.id, a.name};
  }
  // The leaf of each of the 20 weight slots.
  std::vector<const LeafShare*> slots;
  // Repeating each leaf by its weight turns an even draw over 20 slots into a weighted one.
  for (const LeafShare& l : kLeaves) {
    for (int w = 0; w < l.weight; ++w) slots.push_back(&l);
  }
  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    std::vector<model::JournalEntry> rows;
    rows.reserve(kBatch * 20);
    const int n = s_.journal_lines;
    for (int i = 0; i < n; ++i) {
      const ProjectInfo& info = projects_[static_cast<size_t>(i % s_.projects)];
      const LeafShare& leaf = *slots[static_cast<size_t>(r_.Below(static_cast<int>(slots.size())))];
      const std::string code = std::string(info.capitalized ? "430101" : "430102") + leaf.suffix;
      auto subject = subjects.find(code);
      // The code is built from text, so a changed subject tree shows up here and stops the fill
      // instead of storing a line without a subject.
      if (subject == subjects.end()) throw Error("standard subject " + code + " is missing");
      const std::string& day = days[static_cast<size_t>(static_cast<int64_t>(i) *
                                                        static_cast<int64_t>(days.size()) / n)];
      model::JournalEntry e;
      e.org_id = org_id_;
      e.project_id = info.id;
      e.account_subject_id = subject->second.first;
      e.creator_user_id = admin_id_;
      e.account_code = code;
      e.entry_date = day;
      e.voucher_no = fmt::format("记-{}-{:04d}", day.substr(5, 2), i / 4 + 1);
      e.summary = fmt::format("{} {}", leaf.summary, info.code);
      // Switches after each full round over the projects. With an even number of projects, i % 2
      // would tie each project to one of its two numbers for good.
      e.order_number = info.order_numbers[static_cast<size_t>(i / s_.projects % 2)];
      e.cost_element_name = subject->second.second;
      // Only the material leaf names a material and a quantity, and only such lines take these two
      // extra draws.
      if (std::string_view(leaf.suffix) == "02" && !materials_.empty()) {
        const model::Material& m =
            materials_[static_cast<size_t>(r_.Below(static_cast<int>(materials_.size())))];
        e.material_id = m.id;
        e.material_name = m.name;
        e.qty = Decimal::FromScaled(1 + r_.Below(200), 0);
      }
      // 20 to 320 yuan a line: some 30 million a year, a mid-sized company's R&D spend.
      // One line in twenty is a reversal on the credit side.
      const int64_t cents = 2000 + static_cast<int64_t>(r_.Below(30000));
      if (r_.Chance(5)) {
        // A reversal is a tenth of the drawn amount, 2.00 to 31.99, and leaves the debit side
        // unset.
        e.credit = Decimal::FromScaled(cents / 10, 2);
      } else {
        e.debit = Decimal::FromScaled(cents, 2);
      }
      rows.push_back(std::move(e));
      if (rows.size() >= kBatch * 20) {
        orm::CreateBatch(ctx_, tx, rows, kBatch);
        rows.clear();
      }
    }
    // Writes the last part; when the line count is a multiple of 10,000 the buffer is empty here.
    orm::CreateBatch(ctx_, tx, rows, kBatch);
  });
}

void Filler::MaterialDocs() {
  if (materials_.empty() || s_.lines_per_doc < 1) return;
  const std::vector<std::string>& days = WorkingDays();
  // Whole documents only: with 1000 lines at 3 each, 333 documents are made and one line is
  // dropped.
  const int ndocs = s_.material_lines / s_.lines_per_doc;
  std::vector<model::MaterialDoc> docs;
  std::vector<std::vector<model::MaterialDocItem>> items;
  std::vector<std::vector<int>> qtys;  // the receipts' whole quantities, for their issues
  // For an issue, the position of its receipt in docs; -1 marks a receipt. The write below sorts
  // the two kinds by this.
  std::vector<int> parent_of(static_cast<size_t>(ndocs), -1);
  std::vector<int> last_receipt(static_cast<size_t>(s_.projects), -1);
  for (int k = 0; k < ndocs; ++k) {
    const int p = k % s_.projects;
    const ProjectInfo& info = projects_[static_cast<size_t>(p)];
    // Each project alternates receipts and issues; an issue sends out half of what its
    // receipt brought in.
    const int receipt = last_receipt[static_cast<size_t>(p)];
    // Whole rounds over the projects alternate. With 8 projects, documents 0 to 7 are receipts and
    // 8 to 15 issues, document 8 drawing on receipt 0.
    const bool issue = (k / s_.projects) % 2 == 1 && receipt >= 0;
    model::MaterialDoc d;
    d.org_id = org_id_;
    d.project_id = info.id;
    d.creator_user_id = admin_id_;
    d.doc_type = issue ? "issue" : "receipt";
    d.code = Code("DJ", k + 1);
    d.doc_date = days[static_cast<size_t>(static_cast<int64_t>(k) *
                                          static_cast<int64_t>(days.size()) / ndocs)];
    d.status = r_.Chance(90) ? "effective" : "draft";
    d.template_key = issue ? "material_issue_v1" : "material_receipt_v1";
    d.creator = admin_name_;
    std::vector<model::MaterialDocItem> lines;
    std::vector<int>& doc_qtys = qtys.emplace_back();
    for (int j = 0; j < s_.lines_per_doc; ++j) {
      int qty = 0;
      model::MaterialDocItem it;
      it.seq = j + 1;
      if (issue) {
        const model::MaterialDocItem& from =
            items[static_cast<size_t>(receipt)][static_cast<size_t>(j)];
        // Copies material, unit and price from the same line of the receipt. The id is cleared so
        // that the line is stored as a new row.
        it = from;
        it.id = 0;
        // Half rounded down: 25 received gives 12 issued. Receipts hold at least 2, so half is
        // never below 1.
        it.qty = Decimal::FromScaled(
            std::max(1, qtys[static_cast<size_t>(receipt)][static_cast<size_t>(j)] / 2), 0);
      } else {
        const model::Material& m =
            materials_[static_cast<size_t>((k * s_.lines_per_doc + j) % s_.materials)];
        it.material_id = m.id;
        it.material_code = m.code;
        it.material_name = m.name;
        it.spec = m.spec;
        it.unit = m.unit;
        qty = 2 + r_.Below(99);
        it.qty = Decimal::FromScaled(qty, 0);
        // Depends only on the material's position, so a material costs the same on every document:
        // position 10 costs 5.00 + 10 * 0.37 = 8.70.
        it.price = Decimal::FromScaled(500 + ((k * s_.lines_per_doc + j) % s_.materials) * 37, 2);
      }
      it.amount = (it.qty * it.price).Round(2);
      // Issues push 0, which is never read, because last_receipt points only to receipts. The
      // entry keeps this list in step with docs.
      doc_qtys.push_back(qty);
      d.total_qty += it.qty;
      d.total_amount += it.amount;
      lines.push_back(std::move(it));
    }
    if (issue) {
      parent_of[static_cast<size_t>(k)] = receipt;
    } else {
      d.voucher_no = fmt::format("记-{}-{:04d}", d.doc_date.substr(5, 2), k + 1);
      last_receipt[static_cast<size_t>(p)] = k;
    }
    docs.push_back(std::move(d));
    items.push_back(std::move(lines));
  }
  db_.Transaction(ctx_, [&](sql::Tx& tx) {
    // Receipts first: an issue names the id of its receipt.
    std::vector<size_t> order[2];
    for (size_t k = 0; k < docs.size(); ++k) order[parent_of[k] >= 0 ? 1 : 0].push_back(k);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<model::MaterialDoc> batch;
      for (size_t k : order[pass]) {
        // The first pass has already copied the receipts' ids back into docs, so the parent id is
        // known by now.
        if (pass == 1) docs[k].parent_id = docs[static_cast<size_t>(parent_of[k])].id;
        batch.push_back(docs[k]);
      }
      orm::CreateBatch(ctx_, tx, batch, kBatch);
      // The batch holds copies, so the new ids are carried back to docs; the second pass and the
      // lines both read them there.
      for (size_t i = 0; i < batch.size(); ++i) docs[order[pass][i]].id = batch[i].id;
    }
    CreateLines(ctx_, tx, docs, items, &model::MaterialDocItem::doc_id);
  });
}

void Filler::Reports() {
  // The generator runs in the name of the first scale user, so without any there is nobody to act
  // for.
  if (s_.reports <= 0 || user_ids_.empty()) return;
  // The project worktime report through its own generator, so that the stored rows are
  // exactly what the report pages open; the month lock ignores this type.
  reporting::UseCase uc(db_);
  int made = 0;
  // Months are the outer loop, so a low limit covers all projects for the early months first: 24
  // reports over 8 projects with logs in every month end in March.
  for (int m = 1; m <= 12 && made < s_.reports; ++m) {
    for (int p = 0; p < s_.projects && made < s_.reports; ++p) {
      if (logged_months_.count({p, m}) == 0) continue;
      reporting::GenerateWorktime(uc, ctx_, user_ids_[0], org_id_,
                                  projects_[static_cast<size_t>(p)].id,
                                  fmt::format("{}-{:02d}", kYear, m));
      ++made;
    }
  }
  // Read back from the table rather than from the generator; the fixed order makes Attachments
  // choose the same reports by position.
  report_ids_ = orm::From<model::AggregateReport>(ctx_, db_)
                    .Where("org_id = ?", org_id_)
                    .Order("id")
                    .Pluck<uint64_t>("id");
}

void Filler::Attachments() {
  if (s_.attachments <= 0) return;
  if (opts_.upload_dir.empty()) throw Error("scale data: no folder for the attachment files");
  std::filesystem::create_directories(opts_.upload_dir);
  std::vector<model::Attachment> rows;
  for (int i = 0; i < s_.attachments; ++i) {
    model::Attachment a;
    a.org_id = org_id_;
    // Cycles through member, material and report, or only the first two when there are no reports.
    const int kind = report_ids_.empty() ? i % 2 : i % 3;
    if (kind == 0) {
      a.owner_type = "member";
      // i / 3 moves to the next owner after each round of three kinds, and the remainder starts
      // again when owners run out.
      a.owner_id = members_[static_cast<size_t>((i / 3) % s_.members)].id;
      a.name = fmt::format("劳动合同-{:04d}.txt", i + 1);
    } else if (kind == 1 && !materials_.empty()) {
      a.owner_type = "material";
      a.owner_id = materials_[static_cast<size_t>((i / 3) % s_.materials)].id;
      a.name = fmt::format("检验报告-{:04d}.txt", i + 1);
    } else if (!report_ids_.empty()) {
      a.owner_type = "report";
      a.owner_id = report_ids_[static_cast<size_t>((i / 3) % report_ids_.size())];
      a.name = fmt::format("审批单-{:04d}.txt", i + 1);
    } else {
      // Reached when the turn is a material's but neither materials nor reports exist, so the
      // attachment still gets an owner.
      a.owner_type = "member";
      a.owner_id = members_[static_cast<size_t>(i % s_.members)].id;
      a.name = fmt::format("附件-{:04d}.txt", i + 1);
    }
    const std::string file = UploadName(r_, "txt");
    const std::string body = fmt::format("{}\n衡川数台规模数据附件 {}\n", a.name, i + 1);
    {
      std::ofstream out(std::filesystem::path(opts_.upload_dir) / file,
                        std::ios::binary | std::ios::trunc);
      out << body;
      if (!out) throw Error("write attachment file " + file + " failed");
    }
    a.file_url = "/uploads/" + file;
    // Counts bytes, not characters, matching the file on disk; the Chinese text takes several
    // bytes a character.
    a.size_bytes = static_cast<int64_t>(body.size());
    a.creator_user_id = admin_id_;
    a.creator = admin_name_;
    rows.push_back(std::move(a));
  }
  // The files are written before their rows, so a stored row has its file. If this fails, the
  // files stay behind.
  db_.Transaction(ctx_, [&](sql::Tx& tx) { orm::CreateBatch(ctx_, tx, rows, kBatch); });
}

void Filler::Count() {
  for (const char* table :
       {"users", "organizations", "members", "projects", "project_members",
        "user_project_permissions", "work_logs", "work_log_tasks", "hr_monthly_records",
        "materials", "journal_entries", "material_docs", "material_doc_items", "aggregate_reports",
        "aggregate_report_rows", "attachments"}) {
    // A table name cannot be a bound parameter, so it is put into the text, from the fixed list
    // above. Whole tables are counted, so the seeded administrator is among the users.
    std::optional<sql::Row> row = db_.QueryRow(ctx_, fmt::format("SELECT COUNT(*) FROM {}", table));
    sum_.counts[table] = row ? row->Int64(0) : 0;
  }
}

}  // namespace

// Lowers four sizes and leaves the others at their defaults, so staff, projects and P1's own logs
// keep their numbers.
Sizes Sizes::Reduced() {
  Sizes s;
  s.logs_per_project = 24;
  s.material_lines = 1000;
  s.reports = 24;
  s.attachments = 60;
  return s;
}

std::string Summary::JSON() const {
  json::Writer w;
  w.BeginObject();
  w.Member("org_id", org_id).Member("p1_id", p1_id).Member("password", password);
  w.Key("users").BeginArray();
  for (const std::string& u : users) w.String(u);
  w.EndArray();
  w.Key("counts").BeginObject();
  for (const auto& [table, n] : counts) w.Member(table, n);
  w.EndObject();
  // Written raw so that it stays a JSON number with two places, 12.3456 as 12.35, not a quoted
  // string.
  w.Key("seconds").Raw(fmt::format("{:.2f}", seconds));
  w.EndObject();
  return w.Take();
}

const std::vector<std::string>& WorkingDays() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference. C++ makes this first build happen once even with several threads.
  static const std::vector<std::string> working = [] {
    // The weekday holidays of the year (New Year, Spring Festival, Qingming, Labour Day,
    // Dragon Boat, National Day); make-up working weekends are left out.
    const std::set<std::string> holidays = {"2026-01-01", "2026-02-16", "2026-02-17", "2026-02-18",
                                            "2026-02-19", "2026-02-20", "2026-04-06", "2026-05-01",
                                            "2026-06-19", "2026-10-01", "2026-10-02"};
    std::vector<std::string> out;
    using namespace std::chrono;
    // Steps through calendar days as day counts, so month lengths and leap years need no handling
    // here.
    for (sys_days d = year{kYear} / January / 1; d <= sys_days{year{kYear} / December / 31};
         d += std::chrono::days{1}) {
      const weekday wd{d};
      if (wd == Saturday || wd == Sunday) continue;
      const year_month_day ymd{d};
      std::string text =
          fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      // The holidays are matched as text, which needs the same zero-padded form, and they name one
      // year: another kYear needs its own list. Days are added in order, so the list is sorted by
      // date.
      if (holidays.count(text) == 0) out.push_back(std::move(text));
    }
    return out;
  }();
  return working;
}

void PrepareSchema(const Ctx& ctx, sql::DB& db) {
  // The tables must exist before the seed writes to them, so both schema steps come first.
  database::RunMigrations(ctx, db);
  database::AutoMigrate(ctx, db);
  // The seed announces the administrator's first password; the fill replaces it.
  std::FILE* sink = std::tmpfile();
  try {
    seed::SeedIfEmpty(ctx, db, sink);
  } catch (...) {
    // Closing a tmpfile also deletes it, so the announced password does not stay on disk, even
    // when seeding fails. tmpfile can return null, hence the check.
    if (sink) std::fclose(sink);
    throw;
  }
  if (sink) std::fclose(sink);
}

Summary MakeScaleData(const Ctx& ctx, sql::DB& db, const Options& opts) {
  // Needs PrepareSchema to have run: without the seeded administrator, Accounts throws. The
  // temporary lasts until Run has returned its summary.
  return Filler(ctx, db, opts).Run();
}

}  // namespace tamrel::scaledata
