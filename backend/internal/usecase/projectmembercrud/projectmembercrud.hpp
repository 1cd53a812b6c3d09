#pragma once
// The members sheet of a project: who works on it and in which role. A line names a
// person of the organisation's register (member_id) or an outside person; the list fills
// a register person's blank texts, phone and ID card from the register. Saving replaces
// every line, keeping for each person the time they first joined the sheet.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/orm/table.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::projectmembercrud {

// One line of a save request.
struct MemberAssignment {
  std::string member_source;
  uint64_t member_id = 0;
  std::string name, work_unit, gender, title, education, position, major, project_role,
      research_content, invest_months;
};

// One line of the list.
struct ProjectMemberDTO {
  uint64_t id = 0;
  std::string member_source;
  uint64_t member_id = 0;
  std::string work_unit, name, gender, phone, id_card, title, education, position, major,
      project_role, research_content, invest_months;
  orm::Time created_at;

  // Drives the JSON of the list only; no table has this shape.
  static const orm::Table<ProjectMemberDTO>& Schema();
};

class ProjectMemberCrud {
 public:
  explicit ProjectMemberCrud(sql::DB& db) : db_(db) {}

  // The lines in the order of the last save (line id ascending). Register data is read
  // only from members of the project's organisation: an id of another organisation lists
  // like an id without a record.
  std::vector<ProjectMemberDTO> FindProjectMembers(const Ctx& ctx, uint64_t project_id);
  // Replaces the sheet in one transaction; a failure leaves the old lines.
  void Set(const Ctx& ctx, uint64_t project_id, const std::vector<MemberAssignment>& members);

 private:
  sql::DB& db_;
};

inline ProjectMemberCrud New(sql::DB& db) { return ProjectMemberCrud(db); }

}  // namespace tamrel::projectmembercrud
