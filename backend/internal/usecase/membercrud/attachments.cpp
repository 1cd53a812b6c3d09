// The attachments of deleted members: their rows go with the members' transaction; their
// files only after the commit, and only those no archive document still refers to.
#include "internal/logger/logger.hpp"
#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/membercrud/member_rules.hpp"

namespace tamrel::membercrud {

std::vector<std::string> DeleteMemberAttachmentsTx(const Ctx& ctx, sql::Tx& tx,
                                                   const std::vector<uint64_t>& ids,
                                                   uint64_t org_id) {
  return attachmentcrud::DeleteByOwnerTx(ctx, tx, kAttachmentOwner, ids, org_id);
}

void RemoveMemberFiles(const Ctx& ctx, sql::DB& db, const std::vector<std::string>& files) {
  if (files.empty()) return;
  try {
    archivecrud::RemoveUnarchivedFiles(ctx, db, files);
  } catch (const std::exception& e) {
    logger::FromContext(ctx).Warn("remove member attachment files failed", {logger::Err(e)});
  }
}

}  // namespace tamrel::membercrud
