#pragma once
// One-time phone-signing links. An administrator issues a link for a signer (a user, a
// member of the personnel register, or a signer of a work log); the phone page shows who
// signs and sends the drawn image back once. Every link lives 24 hours, is accepted only
// for its own kind of signer, is claimed by one conditional update (so of two
// submissions one wins) and is replaced when a newer link is issued for its target.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/model/sign_token.hpp"
#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/json/writer.hpp"
#include "platform/sql/db.hpp"

namespace tamrel::signtoken {

inline constexpr std::string_view kTargetUser = "user";
inline constexpr std::string_view kTargetMember = "member";
inline constexpr std::string_view kTargetWorkLog = "worklog";

inline constexpr std::chrono::hours kValidity{24};
// Ended links without a signature are removed once they are this old.
inline constexpr std::chrono::seconds kCleanupAge{604800};

inline const ErrorKind kErrSignTokenInvalid{"签名链接无效"};
inline const ErrorKind kErrSignTokenExpired{"签名链接已过期"};
inline const ErrorKind kErrSignTokenUsed{"签名链接已使用"};
inline const ErrorKind kErrSignTokenRevoked{"签名链接已失效,请向管理员索取新链接"};
inline const ErrorKind kErrSignatureRequired{"请先手写签名"};

using Time = std::chrono::system_clock::time_point;

// The signature state of a user or member.
struct SignatureInfo {
  std::string signature;  // the PNG data URL; empty when none
  std::optional<Time> signed_at;
  std::optional<Time> expires_at;  // signed_at + 90 days
  bool valid = false;
};
// {"signature","signature_signed_at","signature_expires_at","signature_valid"}.
void WriteJSON(json::Writer& w, const SignatureInfo& s);
// The members of WriteJSON without the braces.
void WriteMembers(json::Writer& w, const SignatureInfo& s);
// The member `key` with the time in RFC 3339, or null without one.
void WriteTimeMember(json::Writer& w, std::string_view key, const std::optional<Time>& t);

// 64 lower-case hexadecimal characters from the cryptographic random source.
std::string New();

// Revokes the target's open links, removes its old ended ones and stores a new link
// valid for 24 hours, in one transaction.
model::UserSignToken Issue(const Ctx& ctx, sql::DB& db, std::string_view target_type,
                           uint64_t target_id, uint64_t created_by);

// The open link of this kind with this token. Throws kErrSignTokenInvalid (unknown, or
// of another kind), kErrSignTokenRevoked, kErrSignTokenUsed or kErrSignTokenExpired, in
// that order of checks.
model::UserSignToken FindValid(const Ctx& ctx, sql::Executor& db, std::string_view target_type,
                               std::string_view token);

// Writes the signature where the target keeps it, inside the claim's transaction.
using ApplyStep = std::function<void(sql::Tx& tx, uint64_t target_id, Time claimed_at)>;

// Checks the image, finds the open link, then claims it and applies the signature in one
// transaction; gives the target id. A failed check or write leaves the link open.
uint64_t Consume(const Ctx& ctx, sql::DB& db, std::string_view target_type, std::string_view token,
                 std::string_view signature, const ApplyStep& apply);

// Marks the link used at `now` when it is still open. When it is not, throws the reason
// (an unknown token kErrSignTokenInvalid; a link that another request claimed a moment
// before kErrSignTokenUsed).
void Claim(const Ctx& ctx, sql::Tx& tx, std::string_view token, Time now);

// Revokes every link of the target that is neither used nor revoked, expired ones too.
void RevokeUnused(const Ctx& ctx, sql::Tx& tx, std::string_view target_type, uint64_t target_id,
                  Time now);

// Deletes the target's links without a signature that are used, revoked or expired and
// were created more than 7 days before `now`.
void Cleanup(const Ctx& ctx, sql::Tx& tx, std::string_view target_type, uint64_t target_id,
             Time now);

// kErrSignatureRequired for a blank text; else the PNG data URL check with the 512 KiB
// limit.
void ValidateSignature(std::string_view signature);

SignatureInfo BuildSignatureInfo(std::string signature, std::optional<Time> signed_at, Time now);

}  // namespace tamrel::signtoken
