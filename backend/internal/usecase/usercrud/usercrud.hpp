#pragma once
// The accounts that log in to the web client: created by an administrator with an
// initial password that must be changed, given roles, organisations and single projects
// of those organisations, and holding a hand-written signature that is valid for 90 days
// and may be redrawn on a phone through a one-time link.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/account.hpp"
#include "internal/auth/password.hpp"
#include "internal/model/identity.hpp"
#include "internal/model/sign_token.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/usecase/ucbase/ucbase.hpp"
#include "platform/base/ctx.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::usercrud {

inline const ErrorKind& kErrPasswordLength = auth::kErrPasswordLength;
inline const ErrorKind& kErrAccountCharacters = auth::kErrAccountCharacters;
inline const ErrorKind& kErrAccountTaken = auth::kErrAccountTaken;
inline const ErrorKind kErrProjectNotInOrganization{"所选项目不属于已关联公司"};

using signtoken::SignatureInfo;

// A user as the user routes show it.
struct UserDTO {
  model::User user;
  std::string signature;  // the data URL in the detail; empty in list rows
  std::optional<signtoken::Time> signature_expires_at;
  bool signature_valid = false;
  std::vector<uint64_t> role_ids;
  std::vector<uint64_t> organization_ids;
  std::vector<uint64_t> project_ids;
};
void WriteJSON(json::Writer& w, const UserDTO& u);

struct CreateUserInput {
  std::string account;
  std::string password;
  std::string name;
  std::string status;
  std::vector<uint64_t> role_ids;
  std::vector<uint64_t> organization_ids;
  std::vector<uint64_t> project_ids;
};

struct UpdateUserInput {
  std::string password;  // empty: unchanged
  std::string name;
  std::string status;                    // empty: unchanged
  std::optional<std::string> signature;  // none: unchanged; "": cleared
  std::vector<uint64_t> role_ids;        // the lists replace what the user had
  std::vector<uint64_t> organization_ids;
  std::vector<uint64_t> project_ids;
};

// Who signs through a user link.
struct SignTokenUser {
  uint64_t user_id = 0;
  std::string name;
};

class UserCrud {
 public:
  explicit UserCrud(sql::DB& db) : db_(db) {}

  model::User CreateUser(const Ctx& ctx, const CreateUserInput& in);
  model::User UpdateUser(const Ctx& ctx, uint64_t id, const UpdateUserInput& in);
  // A new 12-character password; the user's sessions end and the password must be
  // changed at the next log-in.
  std::string ResetPassword(const Ctx& ctx, uint64_t id);
  UserDTO FindUserDetail(const Ctx& ctx, uint64_t id);
  std::vector<UserDTO> FindUsers(const Ctx& ctx, const ucbase::ListQuery& lq, int64_t* total);
  // Users with only id, code, account and name.
  std::vector<model::User> FindUserOptions(const Ctx& ctx, std::string_view keyword, int64_t page,
                                           int64_t page_size, int64_t* total);
  SignatureInfo FindUserSignatureInfo(const Ctx& ctx, uint64_t id);
  // Stores the signature ("" clears it) with the signing time now.
  void SaveUserSignature(const Ctx& ctx, uint64_t id, std::string_view signature);
  // Removes the users with their links and signing links; unknown ids delete nothing.
  void DeleteUser(const Ctx& ctx, const std::vector<uint64_t>& ids);

  // Signing links of users.
  model::UserSignToken IssueUserSignToken(const Ctx& ctx, uint64_t user_id, uint64_t creator_id);
  SignTokenUser FindUserSignToken(const Ctx& ctx, std::string_view token);
  uint64_t ConsumeUserSignToken(const Ctx& ctx, std::string_view token, std::string_view signature);

 private:
  sql::DB& db_;
};

}  // namespace tamrel::usercrud
