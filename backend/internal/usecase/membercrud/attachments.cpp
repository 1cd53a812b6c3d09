// The attachments of deleted members: their rows go with the members' transaction; their
// files only after the commit, and only those no archive document still refers to.
#include "internal/usecase/archivecrud/archivecrud.hpp"
#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "internal/usecase/membercrud/member_rules.hpp"
#include "internal/usecase/ucbase/import_rows.hpp"

namespace tamrel::membercrud {

std::vector<std::string> DeleteMemberAttachmentsTx(const Ctx& ctx, sql::Tx& tx,
                                                   const std::vector<uint64_t>& ids,
                                                   uint64_t org_id) {
  return attachmentcrud::DeleteByOwnerTx(ctx, tx, kAttachmentOwner, ids, org_id);
}

void RemoveMemberFiles(const Ctx& ctx, sql::DB& db, const std::vector<std::string>& files) {
  if (files.empty()) return;
  ucbase::WarnOnFailure(ctx, [&] { archivecrud::RemoveUnarchivedFiles(ctx, db, files); },
                        "remove member attachment files failed");
}

}  // namespace tamrel::membercrud
