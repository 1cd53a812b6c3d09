/*
 * Issues, checks and spends the signing links stored as database rows. FindValid gives an early,
 * precise refusal, but the conditional update in Claim is what decides who gets a link, since
 * another request may act between the two. Issue and Consume each open one transaction for their
 * writes, and an error inside leaves the rows as they were.
 */
#include "internal/usecase/signtoken/signtoken.hpp"

#include "internal/utils/signature.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/random.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::signtoken {
namespace {

// The reason a link that is not open refuses, checked in this order.
void ThrowIfNotOpen(const model::UserSignToken& t, Time now) {
  if (t.revoked_at) throw Error(kErrSignTokenRevoked);
  if (t.used_at) throw Error(kErrSignTokenUsed);
  if (t.expires_at && now > *t.expires_at) throw Error(kErrSignTokenExpired);
}

}  // namespace

std::string New() { return crypto::RandomHex(32); }

model::UserSignToken Issue(const Ctx& ctx, sql::DB& db, std::string_view target_type,
                           uint64_t target_id, uint64_t created_by) {
  model::UserSignToken row;
  row.token = New();
  // One clock reading serves the revocation, the cleanup and the new expiry.
  const Time now = orm::Now();
  row.target_type = std::string(target_type);
  row.target_id = target_id;
  row.expires_at = now + kValidity;
  row.created_by = created_by;
  db.Transaction(ctx, [&](sql::Tx& tx) {
    // Has to run before the insert, or it would revoke the new link as well. Links it has just
    // revoked count as ended for Cleanup, which may delete the old ones right away.
    RevokeUnused(ctx, tx, target_type, target_id, now);
    Cleanup(ctx, tx, target_type, target_id, now);
    orm::Create(ctx, tx, row);
  });
  return row;
}

model::UserSignToken FindValid(const Ctx& ctx, sql::Executor& db, std::string_view target_type,
                               std::string_view token) {
  std::optional<model::UserSignToken> row;
  try {
    // Filtering by kind as well makes a link of another kind look the same as an unknown token.
    row = orm::From<model::UserSignToken>(ctx, db)
              .Where("token = ? AND target_type = ?", std::string(token), std::string(target_type))
              .FirstOptional();
  } catch (const std::exception&) {
    // A failing read cannot vouch for the link.
  }
  if (!row) throw Error(kErrSignTokenInvalid);
  ThrowIfNotOpen(*row, orm::Now());
  return std::move(*row);
}

uint64_t Consume(const Ctx& ctx, sql::DB& db, std::string_view target_type, std::string_view token,
                 std::string_view signature, const ApplyStep& apply) {
  // Comes first, so a bad image is refused before the link is even looked up.
  ValidateSignature(signature);
  model::UserSignToken row = FindValid(ctx, db, target_type, token);
  const Time now = orm::Now();
  db.Transaction(ctx, [&](sql::Tx& tx) {
    // Claims before applying, so the loser of two simultaneous submissions throws before it writes
    // a signature. If apply throws, the claim is undone with it.
    Claim(ctx, tx, token, now);
    apply(tx, row.target_id, now);
  });
  return row.target_id;
}

void Claim(const Ctx& ctx, sql::Tx& tx, std::string_view token, Time now) {
  const int64_t changed =
      orm::From<model::UserSignToken>(ctx, tx)
          .Where("token = ? AND used_at IS NULL AND revoked_at IS NULL AND expires_at > ?",
                 std::string(token), now)
          .Updates({{"used_at", now}});
  // The update matches only an open link, so one changed row means that this call won it. The read
  // below merely finds the reason for a refusal.
  if (changed == 1) return;
  std::optional<model::UserSignToken> row = orm::From<model::UserSignToken>(ctx, tx)
                                                .Where("token = ?", std::string(token))
                                                .FirstOptional();
  if (!row) throw Error(kErrSignTokenInvalid);
  // Does not throw when `now` equals the expiry: the update needs expires_at > now, while this
  // check needs now > expires_at.
  ThrowIfNotOpen(*row, now);
  // Claimed by another request a moment before, or expiring this very instant.
  throw Error(kErrSignTokenUsed);
}

void RevokeUnused(const Ctx& ctx, sql::Tx& tx, std::string_view target_type, uint64_t target_id,
                  Time now) {
  orm::From<model::UserSignToken>(ctx, tx)
      .Where("target_type = ? AND target_id = ? AND used_at IS NULL AND revoked_at IS NULL",
             std::string(target_type), target_id)
      .Updates({{"revoked_at", now}});
}

void Cleanup(const Ctx& ctx, sql::Tx& tx, std::string_view target_type, uint64_t target_id,
             Time now) {
  // The age counts from creation, not from the moment the link ended: a link used today but
  // created 8 days ago is old enough, one created 6 days ago is not.
  orm::From<model::UserSignToken>(ctx, tx)
      .Where("target_type = ? AND target_id = ? AND signature = ?", std::string(target_type),
             target_id, std::string())
      .Where(orm::AnyOf(
          {{"used_at IS NOT NULL"}, {"revoked_at IS NOT NULL"}, {"expires_at < ?", {now}}}))
      .Where("created_at < ?", now - kCleanupAge)
      .Delete();
}

void ValidateSignature(std::string_view signature) {
  // Checked apart from the format, so that someone who drew nothing is asked to sign and not told
  // of a bad image.
  if (utils::TrimSpace(signature).empty()) throw Error(kErrSignatureRequired);
  utils::ValidatePNGDataURL(signature, utils::kMaxSignatureBytes);
}

}  // namespace tamrel::signtoken
