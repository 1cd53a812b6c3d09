/*
 * Issues, looks up and redeems the signing links of users. The life of a token is left to
 * signtoken, called with the user target type; added here is what touches the user table: that the
 * user exists, the signer's name, and storing the signature.
 */
#include "internal/usecase/usercrud/usercrud.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::usercrud {

model::UserSignToken UserCrud::IssueUserSignToken(const Ctx& ctx, uint64_t user_id,
                                                  uint64_t creator_id) {
  // Read only for its error, so that no link is made for an unknown user.
  orm::From<model::User>(ctx, db_).Select("id").Where("id = ?", user_id).First();
  return signtoken::Issue(ctx, db_, signtoken::kTargetUser, user_id, creator_id);
}

SignTokenUser UserCrud::FindUserSignToken(const Ctx& ctx, std::string_view token) {
  model::UserSignToken row = signtoken::FindValid(ctx, db_, signtoken::kTargetUser, token);
  std::optional<model::User> u;
  try {
    u = orm::From<model::User>(ctx, db_)
            .Select("id, name")
            .Where("id = ?", row.target_id)
            .FirstOptional();
  } catch (const std::exception&) {
    // An unreadable signer cannot sign.
  }
  // A missing user and a failed read end in the same error as a bad token.
  if (!u) throw Error(signtoken::kErrSignTokenInvalid);
  return {row.target_id, u->name};
}

uint64_t UserCrud::ConsumeUserSignToken(const Ctx& ctx, std::string_view token,
                                        std::string_view signature) {
  return signtoken::Consume(ctx, db_, signtoken::kTargetUser, token, signature,
                            [&](sql::Tx& tx, uint64_t user_id, signtoken::Time at) {
                              // Runs in the transaction of Consume, so the used token and the
                              // stored signature stand or fall together.
                              const int64_t n = orm::From<model::User>(ctx, tx)
                                                    .Where("id = ?", user_id)
                                                    .Updates({{"signature", std::string(signature)},
                                                              {"signature_signed_at", at}});
                              // A user deleted after the link was issued: the link must not count
                              // as used for a signature stored nowhere.
                              if (n == 0) throw Error(signtoken::kErrSignTokenInvalid);
                            });
}

}  // namespace tamrel::usercrud
