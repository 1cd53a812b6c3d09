/*
 * Puts a finished backup file at a configured place and trims the older copies there. NewTarget
 * picks the implementation from the configured type; the caller uploads a file, whose digest and
 * size can come from FileSHA256, and prunes afterwards. Local and object-store pruning share one
 * path: list by prefix, keep the names IsOwnBackupName accepts, and let ToDelete choose the
 * oldest. The HTTPS target streams the file in one request and prunes nothing. Where a failed
 * system call is reported, Error carries the errno text, so the helpers save errno around cleanup
 * calls.
 */
#include "internal/backup/targets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <openssl/evp.h>

#include "internal/backup/archive.hpp"
#include "internal/utils/text.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "platform/objectstore/objectstore.hpp"

namespace tamrel::backup {
namespace fs = std::filesystem;

namespace {

// Reads errno at the time of the call, so a caller that closes descriptors first has to put the
// saved errno back before coming here.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw Error(what + ": " + std::strerror(errno));
}

// Both endings are needed: "x.tar.gz.age" does not end in ".tar.gz". A leftover "x.tar.gz.part"
// matches neither, so a half-written local copy is never listed as a backup.
bool HasBackupEnding(std::string_view name) {
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
  };
  return ends(".tar.gz") || ends(".tar.gz.age");
}

// Writes under a ".part" name and renames at the end, so a file with a backup's final name is a
// complete copy.
class LocalTarget : public Target {
 public:
  explicit LocalTarget(std::string folder) : folder_(std::move(folder)) {}
  std::string Name() const override { return "local:" + folder_; }

  void Upload(const Ctx&, const std::string& path, const std::string& file_name,
              const std::string&, int64_t) override {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) throw Error("create " + folder_ + ": " + ec.message());
    ::chmod(folder_.c_str(), 0750);
    const std::string final_path = (fs::path(folder_) / file_name).string();
    // The part file sits in the destination folder itself, which keeps the rename within one
    // directory; it replaces an earlier file of the same name in one step.
    const std::string part = final_path + ".part";
    try {
      CopyFile(path, part);
    } catch (...) {
      ::unlink(part.c_str());
      throw;
    }
    if (::rename(part.c_str(), final_path.c_str()) != 0) ThrowErrno("rename " + part);
  }

  void Prune(const Ctx&, const std::string& prefix, int keep) override {
    if (keep <= 0) return;
    std::vector<std::string> own;
    for (auto& n : ListLocalBackups(folder_, prefix)) {
      // The listing matches the prefix loosely: "tamrel-Acme-" also begins "tamrel-Acme-West-…".
      // The pattern check keeps such names out of the deletion.
      if (IsOwnBackupName(prefix, n)) own.push_back(n);
    }
    // Failures are collected, one per line, so that one file that cannot be removed does not keep
    // the other old backups from being deleted.
    std::string errors;
    for (const auto& n : ToDelete(own, keep)) {
      const std::string p = (fs::path(folder_) / n).string();
      if (::unlink(p.c_str()) != 0) {
        if (!errors.empty()) errors += "\n";
        errors += "remove " + p + ": " + std::strerror(errno);
      }
    }
    if (!errors.empty()) throw Error(errors);
  }

 private:
  std::string folder_;
};

class HttpsTarget : public Target {
 public:
  // The parameter is moved into the member first, so the body has to read the settings from t_.
  HttpsTarget(config::BackupTarget t, const TargetOptions& opts) : t_(std::move(t)) {
    httpclient::Options o;
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t_.timeout);
    // A configured timeout of zero or less means 30 minutes, not "no limit".
    o.timeout = timeout.count() > 0 ? timeout : std::chrono::minutes(30);
    o.ca_file = opts.ca_file;
    // An upload is never repeated to another address behind the operator's back.
    o.redirects.follow = false;
    client_ = std::make_unique<httpclient::Client>(o);
  }
  std::string Name() const override { return t_.Name(); }

  void Upload(const Ctx& ctx, const std::string& path, const std::string& file_name,
              const std::string& sha256, int64_t size) override {
    std::string method = t_.method.empty() ? "PUT" : t_.method;
    // Upper case makes a configured "post" take the form branch below, which compares with "POST"
    // exactly.
    std::transform(method.begin(), method.end(), method.begin(), ::toupper);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowErrno("open " + path);
    // Closes the descriptor on every way out, including the throws below; it has to outlive the
    // request, because the body is read from it during Do.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Each call continues at the descriptor's current offset, so the body can be produced only
    // once. A return of 0 marks the end of the file; an interrupted read is retried.
    auto read_file = [fd](char* buf, size_t n) -> size_t {
      for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) ThrowErrno("read backup file");
      }
    };
    httpclient::Request req;
    req.method = method;
    req.url = t_.url;
    if (method == "POST") {
      // The form is produced while it is sent: the file never sits in memory and its
      // length is not announced (chunked).
      auto form = std::make_shared<httpclient::Multipart>();
      // The digest goes before the file, so a receiver reading the form in order knows it before
      // the data arrives.
      form->AddField("sha256", sha256);
      form->AddFileStream("file", file_name, "application/octet-stream", read_file);
      req.headers.push_back({"Content-Type", form->ContentType()});
      req.body_reader = form->Reader();
      req.content_length = -1;
    } else {
      req.headers.push_back({"Content-Type", "application/octet-stream"});
      req.body_reader = read_file;
      req.content_length = size;
    }
    // Replaces a header of the same name regardless of case, or else appends it, so no name is
    // sent twice.
    auto set = [&](const std::string& name, const std::string& value) {
      for (auto& h : req.headers) {
        if (strcasecmp(h.name.c_str(), name.c_str()) == 0) {
          h.value = value;
          return;
        }
      }
      req.headers.push_back({name, value});
    };
    set("X-Backup-Filename", file_name);
    set("X-Backup-SHA256", sha256);
    // Configured headers come last and therefore win over the ones set above, including
    // X-Backup-Filename.
    for (const auto& [k, v] : t_.headers) set(k, v);

    httpclient::Response res;
    std::string reply;  // at most 512 bytes are read of a reply
    // Returns false once 512 bytes are held. With two chunks of 300 bytes, the second contributes
    // 212 and ends the reading.
    auto keep = [&reply](std::string_view chunk) {
      reply.append(chunk.substr(0, 512 - reply.size()));
      return reply.size() < 512;
    };
    try {
      res = client_->Do(ctx, req, keep);
    } catch (const std::exception& e) {
      // The client's text starts with the address; the target is named by its display
      // name instead, so no part of the URL reaches results, logs or alerts.
      std::string cause = e.what();
      const std::string where = method + " " + httpclient::RedactURL(t_.url) + ": ";
      // Cut only when the text really begins with method and redacted address; otherwise the cause
      // is kept whole.
      if (cause.rfind(where, 0) == 0) cause = cause.substr(where.size());
      throw Error(fmt::format("{} {}: {}", method, Name(), cause));
    }
    // Since redirects are not followed, a 3xx answer also ends up as a rejection.
    if (res.status >= 200 && res.status <= 299) return;
    std::string body = reply;
    body = std::string(utils::TrimSpace(body));
    throw Error(fmt::format("upload rejected: HTTP {} {}", res.status, body));
  }

  void Prune(const Ctx&, const std::string&, int) override {}

 private:
  config::BackupTarget t_;
  std::unique_ptr<httpclient::Client> client_;
};

// A bucket of an object store: each file under prefix + file name.
class OssTarget : public Target {
 public:
  OssTarget(std::string name, std::unique_ptr<objectstore::Client> client,
            std::shared_ptr<objectstore::Bucket> bucket, std::string prefix)
      : name_(std::move(name)),
        client_(std::move(client)),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)) {}
  std::string Name() const override { return name_; }

  void Upload(const Ctx& ctx, const std::string& path, const std::string& file_name,
              const std::string&, int64_t) override {
    bucket_->UploadFile(ctx, prefix_ + file_name, path);
  }

  void Prune(const Ctx& ctx, const std::string& prefix, int keep) override {
    if (keep <= 0) return;
    std::vector<std::string> own;
    // Listing with the bucket prefix plus the name prefix narrows the keys; the bucket prefix is
    // then stripped, because the pattern check and the sorting work on bare file names.
    for (const auto& key : bucket_->ListKeys(ctx, prefix_ + prefix)) {
      std::string_view rest = key;
      if (rest.substr(0, prefix_.size()) == prefix_) rest.remove_prefix(prefix_.size());
      if (IsOwnBackupName(prefix, rest)) own.emplace_back(rest);
    }
    std::vector<std::string> keys = ToDelete(std::move(own), keep);
    if (keys.empty()) return;
    // The store needs full keys again, so the prefix removed above is put back.
    for (auto& k : keys) k = prefix_ + k;
    bucket_->DeleteKeys(ctx, keys);
  }

 private:
  std::string name_;
  // Declared before bucket_ because members are destroyed in reverse order: the bucket reference
  // is released while the client still exists.
  std::unique_ptr<objectstore::Client> client_;  // the bucket refers to it
  std::shared_ptr<objectstore::Bucket> bucket_;
  std::string prefix_;
};

// One request (a part of 10 MiB, a listing page, a delete batch) may take this long.
constexpr std::chrono::minutes kOssRequestTimeout{10};

// Wraps each stage's error separately, so the message tells whether the client settings or the
// bucket name was refused.
std::unique_ptr<Target> NewOssTarget(const config::BackupTarget& t) {
  std::unique_ptr<objectstore::Client> client;
  try {
    client =
        std::make_unique<objectstore::Client>(t.endpoint, t.access_key_id, t.access_key_secret,
                                              objectstore::Options{.timeout = kOssRequestTimeout});
  } catch (const Error& e) {
    throw Error::Wrap("oss client", e);
  }
  std::shared_ptr<objectstore::Bucket> bucket;
  try {
    bucket = client->OpenBucket(t.bucket);
  } catch (const Error& e) {
    throw Error::Wrap("oss bucket", e);
  }
  // Moving the unique_ptr leaves the client object where it is, so the bucket's reference to it
  // stays valid.
  return std::make_unique<OssTarget>(t.Name(), std::move(client), std::move(bucket), t.prefix);
}

}  // namespace

std::unique_ptr<Target> NewTarget(const config::BackupTarget& t, const TargetOptions& opts) {
  if (t.type == "local") return std::make_unique<LocalTarget>(t.path);
  if (t.type == "https") return std::make_unique<HttpsTarget>(t, opts);
  if (t.type == "oss") return NewOssTarget(t);
  throw Error(fmt::format("unknown backup target type \"{}\"", t.type));
}

std::vector<std::string> ToDelete(std::vector<std::string> names, int keep) {
  // Returning here also keeps the subtraction below from wrapping around, as both operands are
  // unsigned.
  if (keep <= 0 || names.size() <= static_cast<size_t>(keep)) return {};
  std::sort(names.begin(), names.end());
  // After sorting, the oldest names are in front. With 5 names and keep 2, the list shrinks to the
  // first 3, and those are deleted.
  names.resize(names.size() - static_cast<size_t>(keep));
  return names;
}

// The size is the sum of the bytes actually hashed, not a separate stat, so digest and size
// describe the same content.
std::pair<std::string, int64_t> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno("open " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved and restored before the message is
      // built.
      int err = errno;
      ::close(fd);
      errno = err;
      ThrowErrno("read " + path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return {crypto::HexEncode(std::string_view(reinterpret_cast<char*>(out), len)), size};
}

void CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ThrowErrno("open " + src);
  // The mode applies only when the file is created; an existing file is truncated and keeps its
  // permissions.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    errno = err;
    ThrowErrno("create " + dst);
  }
  std::vector<char> buf(1 << 16);
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(in);
    ::close(out);
    errno = err;
    ThrowErrno(what);
  };
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read " + src);
    if (n == 0) break;
    // write may accept less than asked. If 40000 of 65536 bytes are taken, the next round writes
    // the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("write " + dst);
      off += w;
    }
  }
  ::close(in);
  // Flushing here puts the data on disk before LocalTarget::Upload renames the part file to its
  // final name.
  if (::fsync(out) != 0) {
    int err = errno;
    ::close(out);
    errno = err;
    ThrowErrno("sync " + dst);
  }
  if (::close(out) != 0) ThrowErrno("close " + dst);
}

std::vector<std::string> ListLocalBackups(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Before the first backup the folder may not exist yet, which counts as an empty list and not as
  // an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) throw Error("read " + folder + ": " + ec.message());
  for (const auto& e : it) {
    std::error_code sec;
    // is_regular_file follows links, so a link to a regular file passes it; the second check is
    // what excludes links.
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && HasBackupEnding(name)) out.push_back(name);
  }
  return out;
}

}  // namespace tamrel::backup
