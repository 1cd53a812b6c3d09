/*
 * Reads a project's member sheet for display and replaces it as a whole on save. Reading loads the
 * stored lines, fetches the register people they point to with one further query, and merges the
 * two field by field, stored text first. Saving works inside one transaction: it collects the old
 * join times under a person key, deletes the project's lines, then inserts the new ones with the
 * collected times. The collecting has to come before the delete, as the times exist nowhere else.
 */
#include "internal/usecase/projectmembercrud/projectmembercrud.hpp"

#include <map>

#include "internal/model/member.hpp"
#include "internal/model/project.hpp"
#include "internal/model/project_sheet.hpp"
#include "internal/usecase/sheetutil/sheetutil.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::projectmembercrud {

using model::Member;
using model::ProjectMember;

namespace {

// A given source wins even when it disagrees with the id: "partner" stays "partner". A blank one
// follows the id, so id 7 gives "internal" and id 0 gives "external".
std::string SourceOf(const std::string& member_source, uint64_t member_id) {
  if (!member_source.empty()) return member_source;
  return member_id != 0 ? "internal" : "external";
}

// Who a line is across saves: the register person, else the source and the name.
std::string PersonKey(const std::string& source, uint64_t member_id, const std::string& name) {
  // The id alone identifies a register person, so retyping the name or source keeps the key: id 7
  // gives "internal:7". An outside person has just the text, as in "external:李四", and counts as
  // somebody new once renamed.
  if (member_id != 0) return "internal:" + utils::FormatUint(member_id);
  return source + ":" + name;
}

// Returns a reference to one of its arguments, so neither may be a temporary that ends before the
// result is copied.
const std::string& Either(const std::string& stored, const std::string& from_register) {
  return stored.empty() ? from_register : stored;
}

}  // namespace

const orm::Table<ProjectMemberDTO>& ProjectMemberDTO::Schema() {
  // clang-format off
  static const auto t = orm::Table<ProjectMemberDTO>("project_members")
                            .Id(&ProjectMemberDTO::id)
                            .Col("member_source", &ProjectMemberDTO::member_source)
                            .Col("member_id", &ProjectMemberDTO::member_id)
                            .Col("work_unit", &ProjectMemberDTO::work_unit)
                            .Col("name", &ProjectMemberDTO::name)
                            .Col("gender", &ProjectMemberDTO::gender)
                            .Col("phone", &ProjectMemberDTO::phone)
                            .Col("id_card", &ProjectMemberDTO::id_card)
                            .Col("title", &ProjectMemberDTO::title)
                            .Col("education", &ProjectMemberDTO::education)
                            .Col("position", &ProjectMemberDTO::position)
                            .Col("major", &ProjectMemberDTO::major)
                            .Col("project_role", &ProjectMemberDTO::project_role)
                            .Col("research_content", &ProjectMemberDTO::research_content)
                            .Col("invest_months", &ProjectMemberDTO::invest_months)
                            .Col("created_at", &ProjectMemberDTO::created_at);
  // clang-format on
  return t;
}

std::vector<ProjectMemberDTO> ProjectMemberCrud::FindProjectMembers(const Ctx& ctx,
                                                                    uint64_t project_id) {
  std::vector<ProjectMember> lines =
      orm::From<ProjectMember>(ctx, db_).Where("project_id = ?", project_id).Order("id asc").Find();
  // An empty sheet needs neither the organisation nor the register query.
  if (lines.empty()) return {};

  std::vector<uint64_t> ids;
  for (const auto& l : lines) {
    if (l.member_id != 0) ids.push_back(l.member_id);
  }
  std::map<uint64_t, Member> register_of;
  if (!ids.empty()) {
    // The register is the project's organisation's: a member id of another organisation
    // must not show that person's phone and ID card here.
    std::vector<std::optional<uint64_t>> org = orm::From<model::Project>(ctx, db_)
                                                   .Where("id = ?", project_id)
                                                   .Pluck<std::optional<uint64_t>>("org_id");
    // Fields left out of this select stay at their defaults in the register record, so a newly
    // merged field must be added here too.
    auto q = orm::From<Member>(ctx, db_).Select(
        "id, name, gender, phone, id_card, title, education, position, major");
    // A project that is not found and one without an organisation both take the second branch.
    // NULL needs its own condition because in SQL "org_id = NULL" matches no row.
    if (!org.empty() && org[0]) {
      q.Where("id IN ? AND org_id = ?", ids, *org[0]);
    } else {
      q.Where("id IN ? AND org_id IS NULL", ids);
    }
    for (Member& m : q.Find()) register_of.emplace(m.id, std::move(m));
  }

  // Stands in for a missing register record, so the merge below needs no separate path: its blank
  // texts leave the line's own values as they are.
  static const Member kNone;
  std::vector<ProjectMemberDTO> out;
  out.reserve(lines.size());
  for (const ProjectMember& l : lines) {
    auto it = register_of.find(l.member_id);
    const Member& m = l.member_id != 0 && it != register_of.end() ? it->second : kNone;
    ProjectMemberDTO d;
    d.id = l.id;
    d.member_source = SourceOf(l.member_source, l.member_id);
    d.member_id = l.member_id;
    d.work_unit = l.work_unit;
    d.name = Either(l.name, m.name);
    d.gender = Either(l.gender, m.gender);
    // Phone and ID card have no stored counterpart in the merge; without a register match they
    // stay blank.
    d.phone = m.phone;
    d.id_card = m.id_card;
    d.title = Either(l.title, m.title);
    d.education = Either(l.education, m.education);
    d.position = Either(l.position, m.position);
    d.major = Either(l.major, m.major);
    d.project_role = l.project_role;
    d.research_content = l.research_content;
    d.invest_months = l.invest_months;
    d.created_at = l.created_at;
    out.push_back(std::move(d));
  }
  return out;
}

void ProjectMemberCrud::Set(const Ctx& ctx, uint64_t project_id,
                            const std::vector<MemberAssignment>& members) {
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // Earliest known join time per person key, taken from the lines about to be deleted.
    std::map<std::string, orm::Time> joined;
    for (const ProjectMember& l : orm::From<ProjectMember>(ctx, tx)
                                      .Select("member_source, member_id, name, created_at")
                                      .Where("project_id = ?", project_id)
                                      .Find()) {
      const std::string key = PersonKey(l.member_source, l.member_id, l.name);
      // An unset time would sort before real ones and win the minimum below, so it is left out.
      if (l.created_at == orm::Time{}) continue;
      auto [it, added] = joined.emplace(key, l.created_at);
      if (!added && l.created_at < it->second) it->second = l.created_at;
    }
    // Must run before the insert, or it would remove the new lines as well.
    orm::From<ProjectMember>(ctx, tx).Where("project_id = ?", project_id).Delete();
    // Leaves the lambda normally, so the transaction keeps the delete and the sheet ends up empty.
    if (members.empty()) return;

    // Taken once, so people who join in the same save get the same time.
    const orm::Time now = orm::Now();
    std::vector<ProjectMember> lines;
    lines.reserve(members.size());
    for (const MemberAssignment& a : members) {
      ProjectMember l;
      l.project_id = project_id;
      l.member_id = a.member_id;
      l.member_source = SourceOf(a.member_source, a.member_id);
      l.name = a.name;
      l.work_unit = a.work_unit;
      l.gender = a.gender;
      l.title = a.title;
      l.education = a.education;
      l.position = a.position;
      l.major = a.major;
      l.project_role = a.project_role;
      l.research_content = a.research_content;
      l.invest_months = a.invest_months;
      // Needs the resolved source, the id and the name set above. The entry is not used up, so two
      // lines of one person get the same time.
      auto it = joined.find(PersonKey(l.member_source, l.member_id, l.name));
      l.created_at = it != joined.end() ? it->second : now;
      l.updated_at = now;
      lines.push_back(std::move(l));
    }
    // The list is read back by ascending id, so the lines go in in the order they were sent.
    orm::CreateBatch(ctx, tx, lines, sheetutil::kInsertBatch);
  });
}

}  // namespace tamrel::projectmembercrud
