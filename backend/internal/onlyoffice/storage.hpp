#pragma once
// Document storage: where online documents live under their keys. Object storage is read
// and written by the gateway on its own; the local folder is reached by the gateway
// through the two root routes (a download with a signed token, a save with a signature
// over the body).
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/onlyoffice/service.hpp"
#include "platform/base/ctx.hpp"
#include "platform/http/body.hpp"
#include "platform/objectstore/objectstore.hpp"

namespace tamrel::onlyoffice {

// Query parameters: name to values.
using Params = std::map<std::string, std::vector<std::string>>;

// Form encoding of the parameters in ascending order of their names.
std::string EncodeParams(const Params& params);
// The first 512 bytes of a reply body for a message, trimmed, without a cut character.
std::string ErrorBodySnippet(std::string_view body);

class Storage {
 public:
  virtual ~Storage() = default;
  virtual void Delete(const Ctx& ctx, std::string_view key) = 0;
  // The storage's part of the editor-configuration request.
  virtual Params EditorConfigParams(std::string_view key) = 0;
  // Writes or replaces the document.
  virtual void Put(const Ctx& ctx, std::string_view key, std::string_view data) = 0;
};

class OssStorage : public Storage {
 public:
  // The bucket refers to its client, so the storage keeps both.
  OssStorage(std::unique_ptr<objectstore::Client> client,
             std::shared_ptr<objectstore::Bucket> bucket, std::string prefix)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}
  void Delete(const Ctx& ctx, std::string_view key) override;
  Params EditorConfigParams(std::string_view key) override;
  void Put(const Ctx& ctx, std::string_view key, std::string_view data) override;

 private:
  std::unique_ptr<objectstore::Client> client_;
  std::shared_ptr<objectstore::Bucket> bucket_;
  std::string prefix_;
};

inline constexpr std::chrono::seconds kDownloadTokenTTL{1800};
inline constexpr std::string_view kDownloadAudience = "tamrel-dl";

class LocalStorage : public Storage {
 public:
  LocalStorage(std::string dir, std::string public_base, std::string secret)
      : dir_(std::move(dir)), public_base_(std::move(public_base)), secret_(std::move(secret)) {}
  void Delete(const Ctx& ctx, std::string_view key) override;
  Params EditorConfigParams(std::string_view key) override;
  void Put(const Ctx& ctx, std::string_view key, std::string_view data) override;

  // The file of a key after the key's checks ("非法文档 key: ...").
  std::string Path(std::string_view key) const;
  // The file opened for reading; kErrDocNotFound when missing.
  LocalDoc Open(std::string_view key) const;
  // "<mtime ns>-<size>"; kErrDocNotFound when missing.
  std::string Version(std::string_view key) const;
  std::string SignDownloadToken(std::string_view key,
                                std::chrono::system_clock::time_point now) const;
  // The key, or kErrBadSignature.
  std::string VerifyDownloadToken(std::string_view token) const;
  std::string VerifySaveSignature(std::string_view signature, std::string_view body) const;

 private:
  std::string dir_;
  std::string public_base_;
  std::string secret_;
};

}  // namespace tamrel::onlyoffice
