#include "internal/onlyoffice/storage.hpp"

namespace tamrel::onlyoffice {

void OssStorage::Delete(const Ctx&, std::string_view) {}
Params OssStorage::EditorConfigParams(std::string_view) { return {{"storage", {"oss"}}}; }
void OssStorage::Put(const Ctx&, std::string_view, std::string_view) {}

void LocalStorage::Delete(const Ctx&, std::string_view) {}
Params LocalStorage::EditorConfigParams(std::string_view) { return {{"storage", {"local"}}}; }
void LocalStorage::Put(const Ctx&, std::string_view, std::string_view) {}
std::string LocalStorage::Path(std::string_view key) const { return dir_ + "/" + std::string(key); }
LocalDoc LocalStorage::Open(std::string_view) const { throw Error(kErrDocNotFound); }
std::string LocalStorage::Version(std::string_view) const { throw Error(kErrDocNotFound); }
std::string LocalStorage::SignDownloadToken(std::string_view,
                                            std::chrono::system_clock::time_point) const {
  return "";
}
std::string LocalStorage::VerifyDownloadToken(std::string_view) const {
  throw Error(kErrBadSignature);
}
std::string LocalStorage::VerifySaveSignature(std::string_view, std::string_view) const {
  throw Error(kErrBadSignature);
}

}  // namespace tamrel::onlyoffice
