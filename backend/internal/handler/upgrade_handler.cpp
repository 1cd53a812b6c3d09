/*
 * Serves the upgrade endpoints by checking the caller's module access, handing the work to the
 * upgrade service and turning its exceptions into response codes. Status and Check answer with the
 * service's status, while Apply and Upload start an upgrade under the operator's name and share
 * Fail for errors. Upload first copies the multipart file into a temporary folder, which is
 * removed when the handler returns.
 */
#include "internal/handler/upgrade_handler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/module_gate.hpp"
#include "internal/handler/upload.hpp"
#include "internal/response/response.hpp"
#include "platform/http/multipart.hpp"
#include "platform/sql/error.hpp"

namespace tamrel::handler {

namespace {

constexpr std::string_view kPickPackage = "请选择升级包(.upgrade)文件";

// Copies the uploaded part to `path` (0640). Throws Error on failure.
void SavePart(const http::FormFile& file, const std::string& path) {
  // O_CLOEXEC keeps a program started by this process from inheriting the open package file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) throw Error("create " + path + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 16);
  uint64_t off = 0;
  try {
    for (;;) {
      size_t n = file.data.ReadAt(off, buf.data(), buf.size());
      if (n == 0) break;
      attachmentcrud::WriteAll(fd, path, buf.data(), n);
      // The offset advances by what was actually read, so a short read loses nothing; only a read
      // of zero ends the copy.
      off += n;
    }
  } catch (...) {
    ::close(fd);
    // The partly written file is left in place here; Upload's RemoveDir deletes it with its
    // folder.
    throw;
  }
  // Some write errors surface only at close, so its result counts. This stands outside the try
  // block so that the descriptor is not closed twice.
  if (::close(fd) != 0) throw Error("close " + path + ": " + std::strerror(errno));
}

// Removes the upload's work folder once the request is over, whatever happened.
struct RemoveDir {
  std::string dir;
  ~RemoveDir() {
    std::error_code ec;
    // The error_code form reports filesystem errors without throwing, which matters in a
    // destructor that may run during unwinding.
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// A failed lookup gives an empty text instead of an error, so it does not stop the upgrade. A name
// "Ann" with account "a1" gives "Ann(a1)".
std::string UpgradeHandler::OperatorText(http::Context& c) {
  try {
    const model::User u = authn_.Me(c.ctx(), c.ctx().user_id, std::nullopt).user;
    return u.name.empty() ? u.account : u.name + "(" + u.account + ")";
  } catch (const std::exception&) {
    return "";
  }
}

// Known upgrade errors are matched first, each with its own message. Database errors go to
// FailInternal, and whatever remains is shown to the user with its own text.
void UpgradeHandler::Fail(http::Context& c, const std::exception& e) {
  if (errors::Is(e, upgrade::kErrInProgress)) {
    response::FailMsg(c, constants::kCodeTooManyRequests, "已有升级在进行");
  } else if (errors::Is(e, upgrade::kErrNotManaged)) {
    response::FailMsg(c, constants::kCodeInvalidParams,
                      std::string("当前不是由启动器运行(./tamrel),无法在线升级: ") + e.what());
  } else if (errors::Is(e, upgrade::kErrNoReleaseKey)) {
    response::FailMsg(c, constants::kCodeInvalidParams, "本程序未配置发布签名公钥,无法校验升级包,请联系我方");
  } else if (sql::IsDatabaseError(e)) {
    response::FailInternal(c, e);
  } else {
    response::FailMsg(c, constants::kCodeInvalidParams, std::string("升级失败: ") + e.what());
  }
}

void UpgradeHandler::Status(http::Context& c) {
  if (!requireSystemConfig(c, authn_)) return;
  response::OK(c, svc_.GetStatus());
}

void UpgradeHandler::Check(http::Context& c) {
  if (!requireSystemConfig(c, authn_)) return;
  try {
    svc_.Check(c.ctx());
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeInvalidParams, std::string("检查更新失败: ") + e.what());
    return;
  }
  // The status is read after the check, so the answer reflects what the check has just changed.
  response::OK(c, svc_.GetStatus());
}

void UpgradeHandler::Apply(http::Context& c) {
  if (!requireSystemConfig(c, authn_)) return;
  try {
    response::OK(c, svc_.ApplyOnline(OperatorText(c)));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

void UpgradeHandler::Upload(http::Context& c) {
  if (!requireSystemConfig(c, authn_)) return;
  // The form is declared outside the try block because `file` points into it and is still read by
  // SavePart.
  http::MultipartForm form;
  const http::FormFile* file = nullptr;
  try {
    if (ParseBoundedMultipart(c, static_cast<int64_t>(kUpgradeUploadBodyLimit), &form) ==
        MultipartResult::kOK) {
      file = form.File("file");
    }
  } catch (const std::exception&) {
    file = nullptr;
  }
  // A refused body, a parse exception and a form without the "file" part all end in this one
  // answer.
  if (file == nullptr) {
    response::FailMsg(c, constants::kCodeFileMissing, kPickPackage);
    return;
  }
  std::string dir;
  try {
    dir = upgrade::TempDir(".upload-");
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return;
  }
  // Declared as soon as the folder exists, so every later return removes it. ApplyBundle must
  // therefore be done with the package file by the time it returns.
  RemoveDir cleanup{dir};
  std::string path = dir + "/package.upgrade";
  try {
    SavePart(*file, path);
  } catch (const std::exception& e) {
    response::FailMsg(c, constants::kCodeUploadFailed, e.what());
    return;
  }
  try {
    response::OK(c, svc_.ApplyBundle(path, OperatorText(c)));
  } catch (const std::exception& e) {
    Fail(c, e);
  }
}

// The lambdas hold `h` by reference, so the handler must outlive the routes.
void RegisterUpgradeRoutes(const http::Group& gated, UpgradeHandler& h) {
  gated.GET("/upgrade/status", {{"UpgradeHandler.Status", [&h](http::Context& c) { h.Status(c); }}});
  gated.POST("/upgrade/check", {{"UpgradeHandler.Check", [&h](http::Context& c) { h.Check(c); }}});
  gated.POST("/upgrade/apply", {{"UpgradeHandler.Apply", [&h](http::Context& c) { h.Apply(c); }}});
  // The route gets the same 512 MiB limit that Upload passes to the parser; raising only one would
  // leave the other in force.
  gated.POST("/upgrade/upload", {{"UpgradeHandler.Upload", [&h](http::Context& c) { h.Upload(c); }}},
             http::RouteOptions{kUpgradeUploadBodyLimit});
}

}  // namespace tamrel::handler
