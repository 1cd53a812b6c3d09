// Signing an effective work log on phones: one task per operator, issued as a 24-hour
// link, claimed once with the drawn or the reserved signature.
#include <algorithm>
#include <map>

#include "internal/logger/logger.hpp"
#include "internal/model/project.hpp"
#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/usecase/membercrud/membercrud.hpp"
#include "internal/usecase/signtoken/signtoken.hpp"
#include "internal/usecase/ucbase/worklog.hpp"
#include "internal/usecase/worklogcrud/worklogcrud.hpp"
#include "internal/utils/text.hpp"
#include "platform/orm/json.hpp"
#include "platform/orm/query.hpp"

namespace tamrel::worklogcrud {

using model::UserSignToken;

namespace {

// Only a stored upload of this program ("/uploads/<name>") is removed; an address
// elsewhere is left alone, as is a file that another record (a copy in an archive, a
// document, another snapshot) still names.
void removeReplacedSnapshot(const Ctx& ctx, sql::DB& db, const std::string& url) {
  const std::string_view path = std::string_view(url).substr(0, url.find_first_of("?#"));
  if (path != "/uploads/" + archivecrud::archiveFileName(url)) return;
  try {
    archivecrud::RemoveOrphanFiles(ctx, db, {url});
  } catch (const std::exception& e) {
    logger::FromContext(ctx).Warn("remove replaced worklog snapshot failed",
                                  {{"file_url", url}, logger::Err(e)});
  }
}

}  // namespace

void WriteJSON(json::Writer& w, const WorkLogSignTask& t) {
  w.BeginObject().Member("signer_name", t.signer_name).Member("status", t.status);
  if (!t.token.empty()) w.Member("token", t.token);
  if (t.expires_at) w.Member("expires_at", orm::FormatRfc3339(*t.expires_at));
  if (t.signed_at) w.Member("signed_at", orm::FormatRfc3339(*t.signed_at));
  if (t.reset) w.Member("reset", true);
  w.EndObject();
}

std::vector<WorkLogSignTask> WorkLogCrud::ListWorkLogSignTasks(const Ctx& ctx, uint64_t id) {
  const model::WorkLog log = findWorkLog(ctx, id, false);
  // The live task of a signer is the newest unrevoked one; the images are not needed.
  std::map<std::string, UserSignToken, std::less<>> live;
  for (UserSignToken& t : orm::From<UserSignToken>(ctx, db_)
                              .Select("id, signer_name, token, expires_at, used_at")
                              .Where("target_type = ? AND target_id = ? AND revoked_at IS NULL",
                                     std::string(signtoken::kTargetWorkLog), id)
                              .Order("id asc")
                              .Find()) {
    live.insert_or_assign(t.signer_name, std::move(t));
  }
  const orm::Time now = orm::Now();
  std::vector<WorkLogSignTask> out;
  for (const std::string& signer : ucbase::WorkLogSigners(log.tasks)) {
    WorkLogSignTask task;
    task.signer_name = signer;
    auto it = live.find(signer);
    if (it == live.end()) {
      task.status = "none";
    } else if (it->second.used_at) {
      task.status = "signed";
      task.signed_at = it->second.used_at;
    } else if (it->second.expires_at && now > *it->second.expires_at) {
      task.status = "expired";
    } else {
      task.status = "pending";
      task.token = it->second.token;
      task.expires_at = it->second.expires_at;
    }
    out.push_back(std::move(task));
  }
  return out;
}

WorkLogSignTask WorkLogCrud::IssueWorkLogSignTask(const Ctx& ctx, uint64_t id,
                                                  std::string_view signer_name,
                                                  uint64_t issued_by) {
  const std::string name(utils::TrimSpace(signer_name));
  if (name.empty()) throw Error(kErrSignerNotListed);
  const model::WorkLog log = findWorkLog(ctx, id, false);
  if (log.status != kStatusEffective) throw Error(kErrWorkLogNotEffective);
  const std::vector<std::string> signers = ucbase::WorkLogSigners(log.tasks);
  if (std::find(signers.begin(), signers.end(), name) == signers.end()) {
    throw Error(kErrSignerNotListed);
  }
  WorkLogSignTask out;
  out.signer_name = name;
  out.status = "pending";
  out.token = signtoken::New();
  const orm::Time now = orm::Now();
  out.expires_at = now + signtoken::kValidity;
  db_.Transaction(ctx, [&](sql::Tx& tx) {
    // The signer's name by its exact text: "lee" is not "Lee" on any back end.
    std::optional<UserSignToken> row =
        orm::From<UserSignToken>(ctx, tx)
            .Where("target_type = ? AND target_id = ? AND " + tx.dialect().ExactText("signer_name") +
                       " = ? AND revoked_at IS NULL",
                   std::string(signtoken::kTargetWorkLog), id, name)
            .Order("id desc")
            .TakeOptional();
    if (!row) {
      UserSignToken t;
      t.target_type = std::string(signtoken::kTargetWorkLog);
      t.target_id = id;
      t.signer_name = name;
      t.token = out.token;
      t.expires_at = out.expires_at;
      t.created_by = issued_by;
      orm::Create(ctx, tx, t);
      return;
    }
    // Re-issuing keeps the signer's one row: the old link stops existing and a given
    // signature is discarded.
    row->used_at.reset();
    row->token = out.token;
    row->expires_at = out.expires_at;
    row->signature.clear();
    row->created_by = issued_by;
    orm::Save(ctx, tx, *row);
    out.reset = true;
  });
  return out;
}

UserSignToken WorkLogCrud::FindSignTaskByToken(const Ctx& ctx, std::string_view token) {
  if (utils::TrimSpace(token).empty()) throw Error(signtoken::kErrSignTokenInvalid);
  return signtoken::FindValid(ctx, db_, signtoken::kTargetWorkLog, token);
}

std::optional<model::Member> WorkLogCrud::FindSignerMember(const Ctx& ctx, const model::WorkLog& log,
                                                           std::string_view signer_name) {
  const std::string_view name = utils::TrimSpace(signer_name);
  std::optional<uint64_t> member_id;
  for (const model::WorkLogTask& t : log.tasks) {
    if (utils::TrimSpace(t.operator_name) == name && t.operator_member_id) {
      member_id = t.operator_member_id;
      break;
    }
  }
  std::optional<uint64_t> org_id;
  if (std::optional<model::Project> p = orm::From<model::Project>(ctx, db_)
                                            .Select("id, org_id")
                                            .Where("id = ?", log.project_id)
                                            .FirstOptional()) {
    org_id = p->org_id;
  }
  return membercrud::FindMemberForSigner(ctx, db_, org_id, name, member_id);
}

UserSignToken WorkLogCrud::SignWorkLogByToken(const Ctx& ctx, std::string_view token,
                                              std::string_view signature,
                                              std::string_view snapshot_url) {
  UserSignToken claimed;
  std::string replaced;  // the snapshot address the signing took the place of
  signtoken::Consume(
      ctx, db_, signtoken::kTargetWorkLog, token, signature,
      [&](sql::Tx& tx, uint64_t log_id, signtoken::Time at) {
        // The log is read after the link's own checks and inside the claim, so that a
        // failure here leaves the link unused. It is locked, so that of two signers at
        // once the second sees the first one's snapshot as the one it replaces.
        std::optional<model::WorkLog> log = orm::From<model::WorkLog>(ctx, tx)
                                                .Select("id, status, snapshot_url")
                                                .Where("id = ?", log_id)
                                                .ForUpdate()
                                                .FirstOptional();
        if (!log) throw Error(signtoken::kErrSignTokenInvalid);
        if (log->status != kStatusEffective) throw Error(kErrWorkLogNotEffective);
        replaced = snapshot_url.empty() || log->snapshot_url == snapshot_url ? ""
                                                                             : log->snapshot_url;
        orm::From<UserSignToken>(ctx, tx)
            .Where("token = ? AND target_type = ?", std::string(token),
                   std::string(signtoken::kTargetWorkLog))
            .Updates({{"signature", std::string(signature)}});
        if (!snapshot_url.empty()) {
          orm::From<model::WorkLog>(ctx, tx)
              .Where("id = ?", log_id)
              .Updates({{"snapshot_url", std::string(snapshot_url)}});
        }
        claimed = orm::From<UserSignToken>(ctx, tx)
                      .Where("token = ? AND target_type = ?", std::string(token),
                             std::string(signtoken::kTargetWorkLog))
                      .First();
        claimed.used_at = at;
      });
  removeReplacedSnapshot(ctx, db_, replaced);
  return claimed;
}

}  // namespace tamrel::worklogcrud
