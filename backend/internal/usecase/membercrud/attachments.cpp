// The attachments of deleted members. Members own no attachments until the attachment
// store joins; then these call its owner-deletion step and the archive-aware clean-up.
#include "internal/usecase/membercrud/member_rules.hpp"

namespace tamrel::membercrud {

std::vector<std::string> DeleteMemberAttachmentsTx(const Ctx&, sql::Tx&,
                                                   const std::vector<uint64_t>&, uint64_t) {
  return {};
}

void RemoveMemberFiles(const Ctx&, sql::DB&, const std::vector<std::string>&) {}

}  // namespace tamrel::membercrud
