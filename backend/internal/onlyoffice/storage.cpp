/*
 * Stores documents under string keys, either in an object-store bucket or in a local directory,
 * and signs and checks the tokens that guard the local download and save endpoints. Local file
 * operations first turn the key into a path through one validating method, and writes go to a
 * temporary file that is renamed into place. The editor parameters for a local document combine a
 * version taken from file metadata with a freshly signed download token. Download tokens and save
 * signatures share one secret and are told apart by the audience claim.
 */
#include "internal/onlyoffice/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/utils/url.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/crypto/hmac.hpp"
#include "platform/crypto/jwt.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/json/writer.hpp"

namespace tamrel::onlyoffice {
namespace {

std::string SysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// True when `key` is a relative path already in its clean form: no empty, "." or ".."
// segment and no trailing "/".
bool CleanRelative(std::string_view key) {
  // For "a/b/" the segments are "a", "b" and then an empty one after the last slash, so the key is
  // refused. An empty key fails on its first segment.
  size_t i = 0;
  while (true) {
    size_t j = key.find('/', i);
    std::string_view seg = key.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

boost::json::object ParseClaims(const std::string& json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  // Malformed JSON and non-object claims give the same error as a failed signature, so callers
  // handle one rejection kind.
  if (ec || !v.is_object()) throw Error(kErrBadSignature);
  return v.as_object();
}

std::string FileClaim(const boost::json::object& claims) {
  const boost::json::value* f = claims.if_contains("file");
  if (f == nullptr || !f->is_string() || f->as_string().empty()) throw Error(kErrBadSignature);
  return std::string(f->as_string());
}

// Pins the algorithm to HS256 and requires an expiry, for save signatures as well as download
// tokens. Any Error from verification is replaced by kErrBadSignature, which hides the specific
// cause from the caller.
crypto::VerifiedJwt Verify(std::string_view token, std::string_view secret) {
  crypto::JwtVerifyOptions opts;
  opts.algorithms = crypto::JwtAlgorithms::kHs256Only;
  opts.require_exp = true;
  try {
    return crypto::VerifyJwt(token, secret, opts);
  } catch (const Error&) {
    throw Error(kErrBadSignature);
  }
}

}  // namespace

// ---- object storage

void OssStorage::Delete(const Ctx& ctx, std::string_view key) {
  // The prefix and key are joined with no separator, so a prefix meant as a folder must end in "/"
  // itself. Put must build the name the same way.
  bucket_->DeleteObject(ctx, prefix_ + std::string(key));
}

Params OssStorage::EditorConfigParams(std::string_view) { return {{"storage", {"oss"}}}; }

void OssStorage::Put(const Ctx& ctx, std::string_view key, std::string_view data) {
  bucket_->PutObject(ctx, prefix_ + std::string(key), data);
}

// ---- local storage

std::string LocalStorage::Path(std::string_view key) const {
  // A NUL byte would cut the path short at the C calls, and a backslash is refused even though it
  // is an ordinary character on POSIX. Names such as "..a" pass, since only whole ".." segments
  // are rejected.
  bool bad = key.empty() || key == "." || key == ".." || key.front() == '/' ||
             key.substr(0, 3) == "../" || key.find('\\') != std::string_view::npos ||
             key.find('\0') != std::string_view::npos || !CleanRelative(key);
  if (bad) throw Error(fmt::format("非法文档 key: \"{}\"", key));
  return (std::filesystem::path(dir_) / std::string(key)).string();
}

void LocalStorage::Put(const Ctx&, std::string_view key, std::string_view data) {
  std::string path = Path(key);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Create missing parents one by one with 0755 (less the umask).
  {
    std::filesystem::path cur;
    for (const auto& part : folder) {
      cur /= part;
      // An existing directory may report something other than EEXIST, for instance on a read-only
      // mount, so stat decides whether the failure matters. The errno value is saved first because
      // stat can overwrite it.
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        int err = errno;
        struct stat st {};
        if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          throw Error(SysError("mkdir", cur.string(), err));
        }
      }
    }
  }
  // The temporary file sits in the target folder because rename cannot cross file systems. Within
  // one, it replaces the old document atomically, so readers see either the old or the new
  // content.
  std::string tmpl = (folder / ".tmp-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) throw Error(SysError("create temporary file in", folder.string(), errno));
  bool done = false;
  // Holds references, so it sees later changes to fd and done. Any throw before the rename closes
  // the descriptor if still open and removes the temporary file.
  struct Cleanup {
    int& fd;
    const std::string& path;
    bool& done;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{fd, tmpl, done};
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop advances by n and goes on until nothing
    // is left.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SysError("write", tmpl, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Data is flushed before the rename so that the final name is not given to content still
  // unwritten.
  if (::fsync(fd) != 0) throw Error(SysError("sync", tmpl, errno));
  int rc = ::close(fd);
  // Cleared even when close fails, so the cleanup does not close a descriptor number that may have
  // been reused.
  fd = -1;
  if (rc != 0) throw Error(SysError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) throw Error(SysError("rename", tmpl, errno));
  done = true;
}

void LocalStorage::Delete(const Ctx&, std::string_view key) {
  std::string path = Path(key);
  // A file that is already gone counts as deleted, so repeating the call is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Error(SysError("remove", path, errno));
}

std::string LocalStorage::Version(std::string_view key) const {
  std::string path = Path(key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      throw Error(kErrDocNotFound, SysError("stat", path, err));
    }
    throw Error(SysError("stat", path, err));
  }
  // Modification time in nanoseconds, then size: 1700000000 s plus 5 ns with 42 bytes gives
  // "1700000000000000005-42".
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}-{}", ns, static_cast<int64_t>(st.st_size));
}

LocalDoc LocalStorage::Open(std::string_view key) const {
  std::string path = Path(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw Error(kErrDocNotFound, SysError("open", path, err));
    throw Error(SysError("open", path, err));
  }
  auto file = std::make_shared<const http::File>(fd);
  struct stat st {};
  // Uses the open descriptor, not the path, so the size belongs to the opened file even if Put
  // replaces the name meanwhile.
  if (::fstat(fd, &st) != 0) throw Error(SysError("stat", path, errno));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) throw Error(kErrDocNotFound, fmt::format("{}: not a file", path));
  return LocalDoc{file, static_cast<uint64_t>(st.st_size)};
}

Params LocalStorage::EditorConfigParams(std::string_view key) {
  std::string ver;
  try {
    // Reading the version first means a missing document fails before any token is signed.
    ver = Version(key);
  } catch (const Error& e) {
    throw Error::Wrap("读取本地文档版本失败", e);
  }
  std::string token = SignDownloadToken(key, std::chrono::system_clock::now());
  std::string base = public_base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {
      {"storage", {"local"}},
      {"dl", {base + "/onlyoffice/local/dl?token=" + utils::QueryEscape(token)}},
      {"save", {base + "/onlyoffice/local/save"}},
      {"ver", {ver}},
  };
}

std::string LocalStorage::SignDownloadToken(std::string_view key,
                                            std::chrono::system_clock::time_point now) const {
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Writer w;
  w.BeginObject();
  w.Key("file").String(key);
  w.Key("aud").String(kDownloadAudience);
  w.Key("iat").Int(iat);
  w.Key("exp").Int(iat + kDownloadTokenTTL.count());
  w.EndObject();
  return crypto::SignJwtHs256(w.str(), secret_);
}

std::string LocalStorage::VerifyDownloadToken(std::string_view token) const {
  crypto::VerifiedJwt v = Verify(token, secret_);
  boost::json::object claims = ParseClaims(v.claims_json);
  const boost::json::value* aud = claims.if_contains("aud");
  bool aud_ok = false;
  if (aud != nullptr && aud->is_string()) {
    aud_ok = aud->as_string() == kDownloadAudience;
  } else if (aud != nullptr && aud->is_array()) {
    // The audience may be a string or an array; in an array one matching entry is enough.
    for (const auto& a : aud->as_array()) {
      if (a.is_string() && a.as_string() == kDownloadAudience) aud_ok = true;
    }
  }
  if (!aud_ok) throw Error(kErrBadSignature);
  return FileClaim(claims);
}

std::string LocalStorage::VerifySaveSignature(std::string_view signature,
                                              std::string_view body) const {
  crypto::VerifiedJwt v = Verify(signature, secret_);
  boost::json::object claims = ParseClaims(v.claims_json);
  // A download token carries an audience; it must never pass as a save signature.
  if (const boost::json::value* aud = claims.if_contains("aud")) {
    if (aud->is_string() || (aud->is_array() && !aud->as_array().empty())) {
      throw Error(kErrBadSignature);
    }
    // A null or empty-array audience counts as absent, while numbers, booleans and objects are
    // refused.
    if (!aud->is_null() && !aud->is_array()) throw Error(kErrBadSignature);
  }
  std::string file = FileClaim(claims);
  const boost::json::value* sum = claims.if_contains("sha256");
  // The signed hash ties the signature to this exact body, so a changed body fails even with a
  // valid token.
  std::string want = crypto::HexEncode(crypto::Sha256(body));
  if (sum == nullptr || !sum->is_string() ||
      !crypto::ConstantTimeEquals(std::string_view(sum->as_string()), want)) {
    throw Error(kErrBadSignature);
  }
  return file;
}

}  // namespace tamrel::onlyoffice
