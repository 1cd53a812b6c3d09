/*
 * Binds documents into numbered archives of one organisation: a project's uploads, a member's
 * attachments or the attachments of several reports. The three create methods share one path: they
 * check the organisation, then inside a retried transaction lock the numbering, load the sources,
 * copy what can be bound and hand archive and documents to insertArchive. Reads and deletes are
 * limited to the organisation too. Since archives point at the same stored files as their sources,
 * deletion removes the rows first and afterwards just those files whose names no other listed
 * column mentions.
 */
#include "internal/usecase/archivecrud/archivecrud.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include "internal/constants/type.hpp"
#include "internal/logger/logger.hpp"
#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_document.hpp"
#include "internal/model/report.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/ucbase/import.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::archivecrud {
namespace {

using model::Archive;
using model::ArchiveDocument;

// Bounds the LIKE terms of one statement in filterUnreferenced: 450 names go out as three
// statements of 200, 200 and 50 for each column searched.
constexpr size_t kNamesPerQuery = 200;
constexpr std::string_view kCodePrefix = "DA";
constexpr std::string_view kPersonnelDocumentCategory = "研发人员附件";
constexpr std::string_view kAccountingProjectName = "会计档案";
constexpr std::string_view kNoOrgMessage = "未找到当前公司，无法装订档案";

std::string Trim(std::string_view s) { return std::string(utils::TrimSpace(s)); }

// Zeros and repeats dropped, the first occurrence keeping its place.
std::vector<uint64_t> CleanIDs(const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> out;
  std::set<uint64_t> seen;
  for (uint64_t id : ids) {
    // insert gives false for an id already seen, so {3, 0, 3, 1} becomes {3, 1}. The create
    // methods rely on this when they compare the number of ids with the number of rows found.
    if (id != 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// "2024-03-01" gives "2024"; a text of fewer than four bytes gives an empty year.
std::string FirstFour(const std::string& date) { return date.size() >= 4 ? date.substr(0, 4) : ""; }

// Gives nothing for an attachment with a blank address or without a bindable file type. The
// callers take a source whose attachments all end this way as skipped.
std::optional<ArchiveDocument> archiveDocumentFromAttachment(const model::Attachment& a,
                                                             std::string_view category) {
  if (utils::TrimSpace(a.file_url).empty()) return std::nullopt;
  std::string type = attachmentcrud::BindableDocumentFileType(a.name, a.file_url);
  if (type.empty()) return std::nullopt;
  ArchiveDocument d;
  // This is the id of an attachment, while CreateArchive stores that of a project document in the
  // same field; the number alone does not tell which table it belongs to.
  d.source_document_id = a.id;
  d.category = std::string(category);
  d.name = a.name;
  d.file_url = a.file_url;
  d.file_type = std::move(type);
  d.size = ucbase::FormatFileSize(a.size_bytes);
  d.creator = a.creator;
  d.document_created_at = a.created_at;
  return d;
}

// Inserts the archive, then all its documents in one batch. Both are copies of what
// they archive (the project or member, the documents, the reports), whose stored texts
// may be longer than these columns: the archive keeps what fits rather than refuse.
void insertArchive(const Ctx& ctx, sql::Tx& tx, Archive& a, std::vector<ArchiveDocument>& docs) {
  // Copied here, so the caller must have set a.code before the call. pages is the number of
  // documents, not of sheets of paper.
  a.archive_code = a.code;
  a.pages = static_cast<int>(docs.size());
  orm::FitTexts(a);
  for (ArchiveDocument& d : docs) {
    std::string url = std::move(d.file_url);  // never cut: it would name another file
    orm::FitTexts(d);
    d.file_url = std::move(url);
  }
  orm::Create(ctx, tx, a);
  // The archive's id exists only once its row is created, which is why the documents are inserted
  // second.
  for (auto& d : docs) d.archive_id = a.id;
  // The batch size is the length of the list, so the list must not be empty; each create method
  // throws, skips or returns before it would come here without documents.
  orm::CreateBatch(ctx, tx, docs, docs.size());
}

std::string nextCode(const Ctx& ctx, sql::Tx& tx, uint64_t org) {
  return ucbase::NextCode<Archive>(ctx, tx, kCodePrefix, org);
}

// Taken at the start of a transaction that numbers archives, before it reads anything
// (why: ucbase::LockNumbering).
void lockCodes(const Ctx& ctx, sql::Tx& tx, uint64_t org) {
  ucbase::LockNumbering<Archive>(ctx, tx, kCodePrefix, org);
}

// Only distinct values, in the order first seen.
void AddDistinct(std::vector<std::string>& out, std::string v) {
  for (const auto& s : out) {
    if (s == v) return;
  }
  out.push_back(std::move(v));
}

std::string reportName(const model::AggregateReport& r) {
  return constants::ReportTypeName(r.report_type);
}

// Documents of a report are filed under its number, or under the name of its type when the number
// is blank, so those of several reports can be told apart within one archive.
std::string reportDocumentCategory(const model::AggregateReport& r) {
  std::string no = Trim(r.report_no);
  return no.empty() ? reportName(r) : no;
}

// Takes the year from the period if its first four bytes are a whole number: "2024-03" gives
// "2024". With "24Q1" the parse stops at the Q, and the local year of creation is used instead.
std::string reportYear(const model::AggregateReport& r) {
  const std::string period = Trim(r.period_value);
  if (period.size() >= 4) {
    int year = 0;
    auto [end, ec] = std::from_chars(period.data(), period.data() + 4, year);
    if (ec == std::errc() && end == period.data() + 4) return period.substr(0, 4);
  }
  // A creation time of zero counts as not set; without this check such a report would be dated to
  // around 1970.
  if (r.created_at.time_since_epoch().count() == 0) return "";
  const std::time_t t = std::chrono::system_clock::to_time_t(r.created_at);
  std::tm local{};
  localtime_r(&t, &local);
  return std::to_string(local.tm_year + 1900);
}

// Names up to two different reports in full; three become "A、B 等 3 份". The number counts distinct
// labels, so two reports of the same type without a number are one label.
std::string summarizeReportNames(const std::vector<const model::AggregateReport*>& reports) {
  std::vector<std::string> v;
  for (const auto* r : reports) {
    std::string name = reportName(*r);
    const std::string no = Trim(r->report_no);
    if (!no.empty()) name = fmt::format("{}（{}）", name, no);
    AddDistinct(v, std::move(name));
  }
  if (v.empty()) return "";
  if (v.size() == 1) return v[0];
  if (v.size() == 2) return v[0] + "、" + v[1];
  return fmt::format("{}、{} 等 {} 份", v[0], v[1], v.size());
}

// Up to three periods are listed, and four or more shrink to the first and the number, as in
// "2024-01 等 4 个期间". Blank periods are left out and repeats count once.
std::string summarizeReportPeriods(const std::vector<const model::AggregateReport*>& reports) {
  std::vector<std::string> v;
  for (const auto* r : reports) {
    std::string p = Trim(r->period_value);
    if (!p.empty()) AddDistinct(v, std::move(p));
  }
  if (v.empty()) return "";
  if (v.size() == 1) return v[0];
  if (v.size() <= 3) {
    std::string out = v[0];
    for (size_t i = 1; i < v.size(); ++i) out += "、" + v[i];
    return out;
  }
  return fmt::format("{} 等 {} 个期间", v[0], v.size());
}

// Two people are listed by name; from three on just the first is named, with the number of
// distinct people.
std::string summarizeReportGenerators(const std::vector<const model::AggregateReport*>& reports) {
  std::vector<std::string> v;
  for (const auto* r : reports) {
    std::string g = Trim(r->generated_by);
    if (!g.empty()) AddDistinct(v, std::move(g));
  }
  if (v.empty()) return "";
  if (v.size() == 1) return v[0];
  if (v.size() == 2) return v[0] + "、" + v[1];
  return fmt::format("{} 等 {} 人", v[0], v.size());
}

}  // namespace

// The categories of project documents that CreateArchive accepts, compared by exact text. The list
// is built once and its views point at literals, so the reference stays valid for the whole run.
const std::vector<std::string_view>& bindableArchiveCategories() {
  static const std::vector<std::string_view> kCategories = {
      "立项报告", "会议纪要",   "项目变更", "其他文件", "实施其他文件", "检测测试报告", "采销合同",
      "查新报告", "阶段性小结", "验收申请", "验收报告", "项目成果",     "验收其他文件"};
  return kCategories;
}

void WriteJSON(json::Writer& w, const ArchiveCategoryDTO& d) {
  w.BeginObject();
  w.Member("key", d.key).Member("name", d.name).Member("department", d.department);
  w.Member("archive_count", d.archive_count)
      .Member("project_count", d.project_count)
      .Member("report_count", d.report_count);
  w.EndObject();
}

namespace {
// Writes one member of an object that the caller has already begun and must end itself.
void WriteArchives(json::Writer& w, const std::vector<Archive>& archives) {
  w.Key("archives").BeginArray();
  for (const auto& a : archives) orm::WriteJson(w, a);
  w.EndArray();
}
}  // namespace

void WriteJSON(json::Writer& w, const PersonnelArchiveResult& r) {
  w.BeginObject();
  WriteArchives(w, r.archives);
  w.Key("skipped").BeginArray();
  for (const auto& s : r.skipped) {
    w.BeginObject().Member("member_id", s.member_id).Member("name", s.name);
    w.Member("reason", s.reason).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AccountingArchiveResult& r) {
  w.BeginObject();
  WriteArchives(w, r.archives);
  w.Key("skipped").BeginArray();
  for (const auto& s : r.skipped) {
    w.BeginObject().Member("report_id", s.report_id).Member("report_no", s.report_no);
    w.Member("name", s.name).Member("reason", s.reason).EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Gives one entry for each category of the constants, in their order, with zeros where nothing is
// archived or no organisation is known. The query counts by category and source, and the loop
// folds those groups into one total per category.
std::vector<ArchiveCategoryDTO> ArchiveCrud::ListCategories(const Ctx& ctx,
                                                            std::optional<uint64_t> org) const {
  struct categoryStat {
    int64_t archiveCount = 0;
    int64_t reportCount = 0;
    std::set<std::string> projects;
  };
  std::map<std::string, categoryStat> stats;
  if (org) {
    // An archive with report_count 0 but a report_id stands for one report. A group with one
    // archive of three reports and one such row therefore gives 3 + 1 = 4.
    const std::string sql =
        "SELECT category, project_id, project_code, member_id, COUNT(*) AS archive_count, "
        "COALESCE(SUM(report_count), 0) AS report_count, "
        "COALESCE(SUM(CASE WHEN report_count = 0 AND report_id > 0 THEN 1 ELSE 0 END), 0) "
        "AS legacy_report_count FROM archives WHERE org_id = ? "
        "GROUP BY category, project_id, project_code, member_id";
    for (const auto& row : db_.Query(ctx, sql, {*org})) {
      // A NULL category is gathered under the empty key.
      categoryStat& s = stats[row.IsNull(0) ? "" : row.Text(0)];
      s.archiveCount += row.Int64(4);
      s.reportCount += row.Int64(5) + row.Int64(6);
      const std::string code = row.IsNull(2) ? "" : Trim(row.Text(2));
      const uint64_t project_id = row.IsNull(1) ? 0 : row.Uint64(1);
      const uint64_t member_id = row.IsNull(3) ? 0 : row.Uint64(3);
      // A source is known by its code first, then by project id, then by member id, so archives
      // with the same code count as one project even if their ids differ. The prefixes keep code
      // "7", project 7 and member 7 apart in the one set.
      if (!code.empty()) {
        s.projects.insert("code:" + code);
      } else if (project_id != 0) {
        s.projects.insert("id:" + std::to_string(project_id));
      } else if (member_id != 0) {
        s.projects.insert("member:" + std::to_string(member_id));
      }
    }
  }
  std::vector<ArchiveCategoryDTO> out;
  for (const auto& def : constants::ArchiveCategories()) {
    ArchiveCategoryDTO d{std::string(def.key), std::string(def.name), std::string(def.department)};
    // Rows whose category is not among the constants stay in stats and do not appear in the
    // answer.
    if (auto it = stats.find(d.key); it != stats.end()) {
      d.archive_count = it->second.archiveCount;
      d.report_count = it->second.reportCount;
      d.project_count = static_cast<int64_t>(it->second.projects.size());
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Archive> ArchiveCrud::FindArchives(const Ctx& ctx, std::optional<uint64_t> org,
                                               std::string_view category) const {
  // Without an organisation the answer is empty; it must never widen to the archives of all of
  // them.
  if (!org) return {};
  auto q = orm::From<Archive>(ctx, db_).Where("org_id = ?", *org);
  if (!category.empty()) q.Where("category = ?", std::string(category));
  return q.Order("id desc").Find();
}

// Archives one project as a single archive. Documents that cannot be bound are passed over without
// a report, but if none is left the whole request fails.
model::Archive ArchiveCrud::CreateArchive(const Ctx& ctx, const ArchiveInput& in) const {
  if (!in.OrgID) throw ucbase::ValidationError(std::string(kNoOrgMessage));
  const uint64_t org = *in.OrgID;
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      lockCodes(ctx, tx, org);
      auto project =
          orm::From<model::Project>(ctx, tx).Where("id = ?", in.project_id).FirstOptional();
      // A project of another organisation, or of none, gets the same answer as one that does not
      // exist.
      if (!project || !project->org_id || *project->org_id != org) {
        throw Error(orm::kErrRecordNotFound);
      }
      Archive a;
      a.code = nextCode(ctx, tx, org);
      std::vector<ArchiveDocument> docs;
      const auto& bindable = bindableArchiveCategories();
      for (const auto& pd : orm::From<model::ProjectDocument>(ctx, tx)
                                .Where("project_id = ?", project->id)
                                .Order("created_at asc, id asc")
                                .Find()) {
        // A document must pass all the tests: an accepted category, created by upload, an address,
        // and a file type that can be bound.
        if (std::find(bindable.begin(), bindable.end(), pd.category) == bindable.end()) continue;
        if (pd.create_mode != "上传" || utils::TrimSpace(pd.file_url).empty()) continue;
        std::string type = attachmentcrud::BindableDocumentFileType(pd.name, pd.file_url);
        if (type.empty()) continue;
        ArchiveDocument d;
        d.source_document_id = pd.id;
        d.category = pd.category;
        d.name = pd.name;
        d.file_url = pd.file_url;
        d.file_type = std::move(type);
        d.cert_type = pd.cert_type;
        d.size = pd.size;
        d.creator = pd.creator;
        d.document_created_at = pd.created_at;
        docs.push_back(std::move(d));
      }
      // Thrown inside the transaction, so nothing has been written when the caller sees it.
      if (docs.empty()) throw Error(kErrNothingToArchive);
      std::string owner;
      if (project->owner_id) {
        try {
          auto names = orm::From<model::Member>(ctx, tx)
                           .Where("id = ?", *project->owner_id)
                           .Pluck<std::string>("name");
          if (!names.empty()) owner = names.front();
        } catch (const Error&) {
          // Only the shown owner's name is lost; on the servers a failed statement
          // also ends the transaction, which then fails on its own.
        }
      }
      a.org_id = org;
      a.category = in.category;
      a.project_id = project->id;
      a.project_code = project->code;
      a.project_name = project->name;
      a.total_budget = project->budget;
      a.year = FirstFour(project->start_time);
      a.start_time = project->start_time;
      a.end_time = project->end_time;
      a.owner = owner;
      insertArchive(ctx, tx, a, docs);
      return a;
    });
  });
}

// Makes one archive per member, all in one transaction. An unknown member refuses the whole
// request, while a member without bindable attachments is just listed as skipped and the others go
// on.
PersonnelArchiveResult ArchiveCrud::CreatePersonnelArchives(const Ctx& ctx,
                                                            const ArchiveInput& in) const {
  if (!in.OrgID) throw ucbase::ValidationError(std::string(kNoOrgMessage));
  const uint64_t org = *in.OrgID;
  const std::vector<uint64_t> ids = CleanIDs(in.member_ids);
  if (ids.empty()) throw ucbase::ValidationError("请选择研发人员");
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      lockCodes(ctx, tx, org);
      // Declared inside the transaction, so a repeated attempt starts with empty lists and does
      // not report archives of a run that was rolled back.
      PersonnelArchiveResult result;
      std::map<uint64_t, model::Member> members;
      // The query sets no order; the map lets the loop below follow the order in which the members
      // were asked for.
      for (auto& m :
           orm::From<model::Member>(ctx, tx).Where("id IN ? AND org_id = ?", ids, org).Find()) {
        members.emplace(m.id, std::move(m));
      }
      // The ids are free of zeros and repeats, so fewer rows than ids means that one is missing or
      // belongs to another organisation. With a repeat left in, {5, 5} would find one row and be
      // refused wrongly.
      if (members.size() < ids.size()) throw Error(orm::kErrRecordNotFound);
      for (uint64_t id : ids) {
        const model::Member& m = members.at(id);
        Archive a;
        // Asked for again for each member, after the previous archive went in through the same
        // transaction, so that the number can follow on from it.
        a.code = nextCode(ctx, tx, org);
        std::vector<ArchiveDocument> docs;
        for (const auto& att : attachmentcrud::ListByOwners(ctx, tx, "member", {id}, org)) {
          if (auto d = archiveDocumentFromAttachment(att, kPersonnelDocumentCategory)) {
            docs.push_back(std::move(*d));
          }
        }
        if (docs.empty()) {
          result.skipped.push_back({id, m.name, std::string(kNothingBindableReason)});
          continue;
        }
        a.org_id = org;
        a.category = in.category;
        a.member_id = id;
        // A member has no project, so the project columns carry the member's data: code and name,
        // hire and leave dates as start and end, and the position as owner.
        a.project_code = m.code;
        a.project_name = m.name;
        a.year = FirstFour(m.hire_date);
        a.start_time = m.hire_date;
        a.end_time = m.leave_date;
        a.owner = m.position;
        insertArchive(ctx, tx, a, docs);
        result.archives.push_back(std::move(a));
      }
      return result;
    });
  });
}

// Binds all the chosen reports into a single archive, unlike the personnel archives. Reports
// without bindable attachments are listed as skipped and do not count towards the archive's
// summaries.
AccountingArchiveResult ArchiveCrud::CreateAccountingArchive(const Ctx& ctx,
                                                             const ArchiveInput& in) const {
  if (!in.OrgID) throw ucbase::ValidationError(std::string(kNoOrgMessage));
  const uint64_t org = *in.OrgID;
  const std::vector<uint64_t> ids = CleanIDs(in.report_ids);
  if (ids.empty()) throw ucbase::ValidationError("请选择报表");
  return ucbase::RetryOnDuplicate([&] {
    return db_.Transaction(ctx, [&](sql::Tx& tx) {
      lockCodes(ctx, tx, org);
      AccountingArchiveResult result;
      std::map<uint64_t, model::AggregateReport> reports;
      for (auto& r : orm::From<model::AggregateReport>(ctx, tx)
                         .Where("id IN ? AND org_id = ?", ids, org)
                         .Find()) {
        reports.emplace(r.id, std::move(r));
      }
      if (reports.size() < ids.size()) throw Error(orm::kErrRecordNotFound);
      // The attachments of all reports are fetched by one call and then grouped, so the documents
      // follow the order of the requested ids, whatever order the attachments come in.
      std::map<uint64_t, std::vector<model::Attachment>> by_report;
      for (auto& att : attachmentcrud::ListByOwners(ctx, tx, "report", ids, org)) {
        by_report[att.owner_id].push_back(std::move(att));
      }
      // Points into the reports map, which must not lose entries while the summaries below still
      // read them.
      std::vector<const model::AggregateReport*> bound;
      std::vector<ArchiveDocument> docs;
      for (uint64_t id : ids) {
        const model::AggregateReport& r = reports.at(id);
        const std::string category = reportDocumentCategory(r);
        size_t made = 0;
        // A report without attachments gets an empty list here, makes no document and ends up
        // among the skipped.
        for (const auto& att : by_report[id]) {
          if (auto d = archiveDocumentFromAttachment(att, category)) {
            docs.push_back(std::move(*d));
            ++made;
          }
        }
        if (made > 0) {
          bound.push_back(&r);
        } else {
          result.skipped.push_back(
              {id, r.report_no, reportName(r), std::string(kNothingBindableReason)});
        }
      }
      // Returns instead of throwing, so the caller still learns why each report was skipped. Past
      // this point bound has at least one entry, which bound.front() below depends on.
      if (docs.empty()) return result;
      Archive a;
      a.code = nextCode(ctx, tx, org);
      a.org_id = org;
      a.category = in.category;
      // Always above zero here, so ListCategories counts these reports through the sum and not
      // through its rule for rows without a count.
      a.report_count = static_cast<int>(bound.size());
      a.report_names = summarizeReportNames(bound);
      a.project_name = std::string(kAccountingProjectName);
      // The year is that of the first bound report in the order asked for, even if later ones fall
      // in other years.
      a.year = reportYear(*bound.front());
      // For this kind of archive start_time holds the summary of the periods as text, not a date.
      a.start_time = summarizeReportPeriods(bound);
      a.owner = summarizeReportGenerators(bound);
      insertArchive(ctx, tx, a, docs);
      result.archives.push_back(std::move(a));
      return result;
    });
  });
}

model::Archive ArchiveCrud::FindArchive(const Ctx& ctx, std::optional<uint64_t> org,
                                        uint64_t id) const {
  if (!org) throw Error(orm::kErrRecordNotFound);
  return orm::From<Archive>(ctx, db_).Where("org_id = ? AND id = ?", *org, id).First();
}

std::vector<ArchiveDocument> ArchiveCrud::FindArchiveDocuments(const Ctx& ctx,
                                                               std::optional<uint64_t> org,
                                                               uint64_t archive_id) const {
  // The documents are searched by archive id alone; this lookup is what ties them to the
  // organisation, and it throws if the archive is not the organisation's own.
  const Archive a = FindArchive(ctx, org, archive_id);
  return orm::From<ArchiveDocument>(ctx, db_)
      .Where("archive_id = ?", a.id)
      .Order("document_created_at asc, id asc")
      .Find();
}

// Ids that are missing or belong to another organisation are ignored as long as at least one is
// found. The rows go in one transaction; the files follow after it.
void ArchiveCrud::DeleteArchive(const Ctx& ctx, std::optional<uint64_t> org,
                                const std::vector<uint64_t>& ids) const {
  if (!org) throw Error(orm::kErrRecordNotFound);
  if (ids.empty()) return;
  std::vector<std::string> urls;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    std::vector<uint64_t> found = orm::From<Archive>(ctx, tx)
                                      .Where("org_id = ? AND id IN ?", *org, ids)
                                      .Pluck<uint64_t>("id");
    if (found.empty()) throw Error(orm::kErrRecordNotFound);
    auto docs = orm::From<ArchiveDocument>(ctx, tx).Where("archive_id IN ?", found);
    // The addresses must be read before the delete below, since they are gone with the rows. NULL
    // addresses are dropped.
    for (auto& u : docs.Pluck<std::optional<std::string>>("file_url")) {
      if (u) urls.push_back(std::move(*u));
    }
    docs.Delete();
    // Throws if no archive is removed, which also undoes the deletion of the documents above.
    orm::From<Archive>(ctx, tx).Where("id IN ?", found).DeleteOrNotFound();
  });
  if (urls.empty()) return;
  // Runs after the transaction, because the search for references must no longer find the deleted
  // rows, and a removed file could not be brought back by a rollback. By now the archives are
  // gone, so a failure here is just logged.
  try {
    RemoveOrphanFiles(ctx, db_, urls);
  } catch (const std::exception& e) {
    logger::FromContext(ctx).Warn("remove orphan archive files failed", {logger::Err(e)});
  }
}

// Reduces an address to its bare file name. The query is cut before the last slash is sought:
// "/uploads/a.pdf?x=/b.pdf" gives "a.pdf", while the other order would give "b.pdf". Backslashes
// separate too, and an address ending in a slash has no name.
std::string archiveFileName(std::string_view url) {
  std::string_view s = utils::TrimSpace(url);
  s = s.substr(0, s.find_first_of("?#"));
  const size_t cut = s.find_last_of("/\\");
  if (cut != std::string_view::npos) {
    s.remove_prefix(cut + 1);
  } else if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    s.remove_prefix(2);  // "C:name"
  }
  if (s.empty() || s == ".") return {};
  return std::string(s);
}

// Gives back the addresses whose file name appears in none of the given columns, in their order
// and with repeats kept. Names are compared and not whole addresses, so the same file under
// another host or folder still counts as referred to.
std::vector<std::string> filterUnreferenced(const Ctx& ctx, sql::Executor& db,
                                            const std::vector<std::string>& urls,
                                            const std::vector<ReferringColumn>& tables) {
  if (urls.empty()) return {};
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& u : urls) {
    std::string name = archiveFileName(u);
    if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
  }
  // No address has a name, so there is nothing to search for; removeChecked drops such addresses
  // later.
  if (names.empty()) return urls;

  const sql::Dialect d = db.dialect();
  std::set<std::string> referred;  // lower-cased names
  for (const ReferringColumn& ref : tables) {
    for (size_t at = 0; at < names.size(); at += kNamesPerQuery) {
      const std::string col = d.QuoteIdent(ref.column);
      std::string sql = "SELECT " + col + " FROM " + d.QuoteIdent(ref.table) + " WHERE ";
      sql::Args args;
      for (size_t i = at; i < names.size() && i < at + kNamesPerQuery; ++i) {
        if (i > at) sql += " OR ";
        // LIKE merely narrows the rows: a search for "a.pdf" also brings "ba.pdf", or an address
        // with that name in its query. The escape character has to match the one LikeContains
        // writes.
        sql += "LOWER(" + col + ") LIKE ? ESCAPE '!'";
        args.push_back(ucbase::LikeContains(names[i]));
      }
      for (const auto& row : db.Query(ctx, sql, args)) {
        if (row.IsNull(0)) continue;
        // The decision is made here, on the exact name cut from the stored address by the same
        // function as the one searched for.
        std::string name = archiveFileName(row.Text(0));
        if (!name.empty()) referred.insert(utils::LowerASCII(name));
      }
    }
  }
  if (referred.empty()) return urls;
  std::vector<std::string> out;
  for (const auto& u : urls) {
    // Both sides are lower-cased, so "A.PDF" is kept when a row mentions "a.pdf". An address
    // without a name is never in the set and passes through.
    if (!referred.count(utils::LowerASCII(archiveFileName(u)))) out.push_back(u);
  }
  return out;
}

namespace {

// Removes the files of the unreferenced addresses by the very name that was checked: the
// query or fragment of an address ("a.pdf?x=/b.pdf") would otherwise name another file.
void removeChecked(const std::vector<std::string>& unreferenced) {
  std::vector<std::string> files;
  for (const auto& u : unreferenced) {
    std::string name = archiveFileName(u);
    // The path is rebuilt from the name, so whatever host or folder the address gave, the removal
    // is asked for directly under /uploads/.
    if (!name.empty()) files.push_back("/uploads/" + name);
  }
  if (!files.empty()) attachmentcrud::RemoveFiles(files);
}

}  // namespace

// Looks for references in archive_documents alone, so it suits files that no other table can name;
// for all others RemoveOrphanFiles searches the wider list.
void RemoveUnarchivedFiles(const Ctx& ctx, sql::Executor& db,
                           const std::vector<std::string>& urls) {
  removeChecked(filterUnreferenced(ctx, db, urls, {"archive_documents"}));
}

void RemoveOrphanFiles(const Ctx& ctx, sql::Executor& db, const std::vector<std::string>& urls) {
  // A project document's address and a material's image are whatever the client sent, so
  // they may name a page snapshot; the snapshot columns keep their files too.
  std::vector<std::string> unreferenced =
      filterUnreferenced(ctx, db, urls,
                         {"archive_documents",
                          "attachments",
                          "project_documents",
                          {"materials", "image_url"},
                          {"project_sheet_states", "snapshot_url"},
                          {"work_logs", "snapshot_url"},
                          {"material_docs", "snapshot_url"},
                          {"inspection_docs", "snapshot_url"}});
  // Any further column that can hold the address of an upload has to join the list above;
  // otherwise deleting an archive would remove a file that column still refers to.
  removeChecked(unreferenced);
}

}  // namespace tamrel::archivecrud
