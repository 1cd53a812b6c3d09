#pragma once
// The organisations of the installation and their members. Nearly every business record
// carries the id of its organisation; users work in one organisation at a time, the
// current one, which the session gate resolves on every request through the lookups of
// this use case.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/middleware/auth.hpp"
#include "internal/model/identity.hpp"
#include "internal/usecase/ucbase/current_org.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::organizationcrud {

// The requested organisation is not one of the user's (also the session gate's answer).
inline const ErrorKind& kErrNoOrganizationAccess = ucbase::kErrNoOrganizationAccess;

// The editable fields of an organisation.
struct OrganizationProfileInput {
  std::string name;
  std::string credit_code;
  std::string province;
  std::string city;
  std::string district;
  std::string address;
};

// A list row: the organisation, then its member and project counts.
struct OrgDTO {
  model::Organization org;
  int64_t user_count = 0;
  int64_t project_count = 0;
};
void WriteJSON(json::Writer& w, const OrgDTO& o);

// One organisation with the ids of its members.
struct OrgDetail {
  model::Organization org;
  std::vector<uint64_t> user_ids;
};
void WriteJSON(json::Writer& w, const OrgDetail& o);

class OrganizationCrud : public middleware::OrganizationLookup {
 public:
  explicit OrganizationCrud(sql::DB& db) : db_(db) {}

  // Stores a new organisation with the next code ORG-<year>-NN over all organisations.
  model::Organization CreateOrganization(const Ctx& ctx, const OrganizationProfileInput& in);
  // Overwrites all six fields, empty ones included. Unknown id: orm::kErrRecordNotFound.
  model::Organization UpdateOrganization(const Ctx& ctx, uint64_t id,
                                         const OrganizationProfileInput& in);
  OrgDetail FindOrganization(const Ctx& ctx, uint64_t id);
  // Drops the memberships, detaches the projects (org_id NULL) and deletes the rows, in
  // one transaction. Unknown ids delete nothing.
  void DeleteOrganization(const Ctx& ctx, const std::vector<uint64_t>& ids);
  std::vector<OrgDTO> FindOrganizations(const Ctx& ctx, const ucbase::ListQuery& lq,
                                        int64_t* total);
  // Replaces the members with `user_ids` in the given order; a repeated id breaks the
  // key and changes nothing.
  void SetUsers(const Ctx& ctx, uint64_t org_id, const std::vector<uint64_t>& user_ids);

  std::vector<model::Organization> ListByUserID(const Ctx& ctx, uint64_t user_id) override;
  std::optional<model::Organization> ResolveCurrentForUser(
      const Ctx& ctx, uint64_t user_id, std::optional<uint64_t> requested) override;

 private:
  sql::DB& db_;
};

}  // namespace tamrel::organizationcrud
