#pragma once
// The general file upload (page snapshots and images of the web client), the bounded
// multipart parsing shared by every upload route, and the stored-upload files in
// ./data/uploads, which the router serves under "/uploads/".
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/usecase/attachmentcrud/attachmentcrud.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/router.hpp"

namespace tamrel::handler {

// The largest body of POST "/upload": as much as the multipart parser keeps in memory.
inline constexpr uint64_t kUploadBodyLimit = 32u << 20;
inline constexpr std::string_view kUploadTooLargeMessage = "上传文件不能超过 32MB";

enum class MultipartResult { kOK, kTooLarge, kMalformed };
// Parses the request body as a multipart form of at most `limit` bytes (a negative
// limit counts as 0) into `out`, without answering.
MultipartResult ParseBoundedMultipart(const http::Context& c, int64_t limit,
                                      http::MultipartForm* out);

// Parses the request body as a multipart form of at most `limit` bytes into `out`.
// Over the limit (declared or read): 10001 with `message`. Any other parse failure:
// 10001 with `parse_failure_message`, or "参数错误" when that is empty. Returns false
// once it has answered. The route should carry the same body limit, so that the
// transport stops reading at it.
bool parseMultipartWithinLimit(http::Context& c, int64_t limit, std::string_view message,
                               http::MultipartForm* out,
                               std::string_view parse_failure_message = {});

// The stored-upload files are the attachments' one set: names, extensions, writers.
using attachmentcrud::SaveUploadBytes;
using attachmentcrud::UploadExtension;
using attachmentcrud::UploadName;

// An uploaded file's name as it is checked, kept and passed on: the client's name (its
// last path element, which the multipart parsing cut) without control characters (U+0000
// to U+001F, U+007F to U+009F). No file name shows them, and a peer reads a zero byte as
// the end of the name, so "a.exe\0.pdf" would pass as a PDF and arrive as "a.exe".
// Bytes that are not UTF-8 are kept.
std::string PlainUploadName(std::string_view name);

// Stores an uploaded part under UploadName(its extension); gives its address. Throws
// tamrel::Error on failure and leaves no partial file.
std::string saveUploadedFile(const http::FormFile& file);
// saveUploadedFile into `url`; a storing error answers 10005 with its text and gives false.
bool storeUploadedFile(http::Context& c, const http::FormFile& file, std::string* url);
// Stores a "data:image/png;base64," URL of a PNG as a ".png" upload; gives its address.
// Throws the decoder's error (kind utils::kErrInvalidPNGDataURL) or a storing error.
std::string saveDataURLFile(std::string_view data_url);

class UploadHandler {
 public:
  // POST "/upload": the part "file" stored; {"url": its address}.
  void Upload(http::Context& c) const;
};

UploadHandler NewUploadHandler();

// POST "/upload" on the gated API group, with its body limit.
void RegisterUploadRoutes(const http::Group& api, const UploadHandler& h);

}  // namespace tamrel::handler
