#include "internal/handler/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "internal/constants/errcode.hpp"
#include "internal/handler/router.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/signature.hpp"
#include "platform/crypto/random.hpp"

namespace tamrel::handler {
namespace {

Error SysError(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

void EnsureUploadsDir() {
  // "./data" normally exists from start-up; tests and tools may run without it.
  for (const char* dir : {"./data", kUploadsDir}) {
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) throw SysError("mkdir", dir);
  }
}

// Creates a new file of the given name and fills it through `write` (which gets the
// descriptor); the file is removed again when anything fails.
template <typename F>
std::string WriteNewUpload(std::string_view ext, F&& write) {
  EnsureUploadsDir();
  const std::string name = UploadName(ext);
  const std::string path = std::string(kUploadsDir) + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw SysError("open", path);
  try {
    write(fd, path);
    if (::fsync(fd) != 0) throw SysError("fsync", path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    Error err = SysError("close", path);
    ::unlink(path.c_str());
    throw err;
  }
  return "/uploads/" + name;
}

void WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw SysError("write", path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

MultipartResult ParseBoundedMultipart(const http::Context& c, int64_t limit,
                                      http::MultipartForm* out) {
  const uint64_t max = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  // Declared, cut off by the transport, or received without a declared length.
  if ((c.content_length() && *c.content_length() > max) || c.body_too_large() ||
      c.body().size() > max) {
    return MultipartResult::kTooLarge;
  }
  try {
    *out = http::ParseMultipart(c);
  } catch (const Error& e) {
    return errors::Is(e, http::kErrBodyTooLarge) ? MultipartResult::kTooLarge
                                                 : MultipartResult::kMalformed;
  }
  return MultipartResult::kOK;
}

bool parseMultipartWithinLimit(http::Context& c, int64_t limit, std::string_view message,
                               http::MultipartForm* out, std::string_view parse_failure_message) {
  switch (ParseBoundedMultipart(c, limit, out)) {
    case MultipartResult::kOK:
      return true;
    case MultipartResult::kTooLarge:
      response::FailMsg(c, constants::kCodeInvalidParams, message);
      return false;
    case MultipartResult::kMalformed:
      if (parse_failure_message.empty()) {
        response::Fail(c, constants::kCodeInvalidParams);
      } else {
        response::FailMsg(c, constants::kCodeInvalidParams, parse_failure_message);
      }
      return false;
  }
  return false;
}

namespace {

// 1 to 16 ASCII letters or digits: nothing else reaches a stored name, so the name on
// disk and the returned address are the same text and no file name is too long.
bool SafeExtensionBody(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UploadName(std::string_view ext) {
  std::string name = crypto::RandomUUID();
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (SafeExtensionBody(ext)) {
    name += '.';
    name += ext;
  }
  return name;
}

std::string SaveUploadBytes(std::string_view bytes, std::string_view ext) {
  return WriteNewUpload(ext, [&](int fd, const std::string& path) {
    WriteAll(fd, path, bytes.data(), bytes.size());
  });
}

std::string UploadExtension(std::string_view file_name) {
  size_t i = file_name.find_last_of("./\\");
  if (i == std::string_view::npos || file_name[i] != '.') return {};
  return std::string(file_name.substr(i));  // WriteNewUpload keeps it only when it is safe
}

std::string saveUploadedFile(const http::FormFile& file) {
  return WriteNewUpload(UploadExtension(file.filename), [&](int fd, const std::string& path) {
    char buf[1 << 16];
    uint64_t off = 0;
    for (;;) {
      size_t n = file.data.ReadAt(off, buf, sizeof buf);
      if (n == 0) break;
      WriteAll(fd, path, buf, n);
      off += n;
    }
  });
}

std::string saveDataURLFile(std::string_view data_url) {
  std::string png = utils::DecodePNGDataURL(data_url);
  return SaveUploadBytes(png, ".png");
}

void UploadHandler::Upload(http::Context& c) const {
  http::MultipartForm form;
  const http::FormFile* file = nullptr;
  switch (ParseBoundedMultipart(c, kUploadBodyLimit, &form)) {
    case MultipartResult::kTooLarge:
      response::FailMsg(c, constants::kCodeInvalidParams, kUploadTooLargeMessage);
      return;
    case MultipartResult::kMalformed:
      break;
    case MultipartResult::kOK:
      file = form.File("file");
      break;
  }
  if (file == nullptr) {
    response::Fail(c, constants::kCodeFileMissing);
    return;
  }
  std::string url;
  try {
    url = saveUploadedFile(*file);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInternal, e.what());
    return;
  }
  response::OK(c, std::map<std::string, std::string>{{"url", url}});
}

UploadHandler NewUploadHandler() { return UploadHandler{}; }

void RegisterUploadRoutes(const http::Group& api, const UploadHandler& h) {
  api.POST("/upload", {{"UploadHandler.Upload", [&h](http::Context& c) { h.Upload(c); }}},
           http::RouteOptions{kUploadBodyLimit});
}

}  // namespace tamrel::handler
