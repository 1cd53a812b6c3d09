/*
 * Turns multipart request bodies and PNG data URLs into stored upload files. A POST to "/upload"
 * is parsed under a size bound, its "file" part is copied in chunks into a new file, and the
 * file's address becomes the reply. The bounded parser only classifies its outcome, so each caller
 * picks the answer: parseMultipartWithinLimit sends the texts it was given, Upload its own codes.
 * Storing reports failure by exception, which storeUploadedFile turns into an internal-error
 * reply.
 */
#include "internal/handler/upload.hpp"

#include <map>
#include <vector>

#include "internal/constants/errcode.hpp"
#include "internal/handler/router.hpp"
#include "internal/response/response.hpp"
#include "internal/utils/signature.hpp"
#include "internal/utils/text.hpp"

namespace tamrel::handler {

MultipartResult ParseBoundedMultipart(const http::Context& c, int64_t limit,
                                      http::MultipartForm* out) {
  // Clamped before the cast: -5 cast directly would become a huge unsigned bound that lets any
  // body through.
  const uint64_t max = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  // Declared, cut off by the transport, or received without a declared length.
  if ((c.content_length() && *c.content_length() > max) || c.body_too_large() ||
      c.body().size() > max) {
    return MultipartResult::kTooLarge;
  }
  try {
    *out = http::ParseMultipart(c);
  } catch (const Error& e) {
    // The parser can hit a size limit of its own, which counts as too large as well; exceptions
    // other than Error pass on to the caller.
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

std::string PlainUploadName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    size_t n = utils::DecodeRune(name, i, &c);
    // No rune decodes here: one byte is copied as it is and decoding resumes at the next, so the
    // loop still advances.
    if (n == 0) {
      out += name[i++];
      continue;
    }
    if (c >= 0x20 && (c < 0x7F || c > 0x9F)) out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

std::string saveUploadedFile(const http::FormFile& file) {
  auto copy = [&](int fd, const std::string& path) {
    std::vector<char> buf(1 << 16);
    uint64_t off = 0;
    for (;;) {
      // Reads up to 64 KiB at a growing offset, so the part is never copied into memory as a
      // whole; a read of 0 bytes ends the loop.
      size_t n = file.data.ReadAt(off, buf.data(), buf.size());
      if (n == 0) break;
      attachmentcrud::WriteAll(fd, path, buf.data(), n);
      off += n;
    }
  };
  return attachmentcrud::SaveUploadWith(UploadExtension(file.filename), copy);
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
    // A body that does not parse leaves `file` null and is answered like a form without the part.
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
  if (!storeUploadedFile(c, *file, &url)) return;
  response::OK(c, std::map<std::string, std::string>{{"url", url}});
}

bool storeUploadedFile(http::Context& c, const http::FormFile& file, std::string* url) {
  try {
    *url = saveUploadedFile(file);
    return true;
  } catch (const std::exception& e) {
    response::FailInternal(c, e);
    return false;
  }
}

UploadHandler NewUploadHandler() { return UploadHandler{}; }

// The route keeps a reference to `h`, which must outlive the router.
void RegisterUploadRoutes(const http::Group& api, const UploadHandler& h) {
  api.POST("/upload", {{"UploadHandler.Upload", [&h](http::Context& c) { h.Upload(c); }}},
           http::RouteOptions{kUploadBodyLimit});
}

}  // namespace tamrel::handler
