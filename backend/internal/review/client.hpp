#pragma once
// The client of the outside review service 栎评平台: submit documents for review, read a
// review task, export a report. Replies are capped (16 MiB for tasks, 64 MiB for
// exports, 512 bytes for error bodies), every exchange is bounded by the client's
// time-out, and the errors carry Chinese texts that reach the user unchanged. The API key
// is only ever sent as the bearer token; it is never logged or put into a message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace tamrel::review {

// The client has no base address or no key.
inline const ErrorKind kErrReviewNotConfigured{"栎评平台未配置"};

inline constexpr int64_t kMaxTaskReplyBytes = int64_t{16} << 20;
inline constexpr int64_t kMaxExportBytes = int64_t{64} << 20;
inline constexpr size_t kMaxErrorBodyBytes = 512;

// The service answered with a status outside 200-299.
class APIError : public Error {
 public:
  APIError(int status_code, std::string code, std::string message, std::string details);

  int status_code;
  std::string code;
  std::string message;
  std::string details;  // raw JSON, unparsed
};

// The standard reason phrase of an HTTP status ("Not Found"); "" for an unknown one.
std::string_view StatusText(int status);

struct File {
  std::string name;
  std::string content;
};

struct ExportFile {
  std::string data;
  std::string content_type;
  std::string filename;
};

// The service's reply to a submission and to a task query.
struct Response {
  std::string task_id;
  std::string status;
  std::string stage;
  int64_t progress = 0;
  std::optional<std::string> report_id;
  std::string report;  // the "report" value as raw JSON; empty when absent
  std::optional<std::string> error;
  std::vector<std::string> warnings;

  // True when the report is neither empty nor null.
  bool HasReport() const;
};

// Decodes a reply body; throws tamrel::Error with the decoder's message.
Response DecodeResponse(std::string_view body);

class Client {
 public:
  // The base goes through the shared base-address normaliser, the key is trimmed; a
  // time-out of zero or less becomes 120 seconds.
  Client(std::string_view base_url, std::string_view api_key, std::chrono::milliseconds timeout);

  bool Enabled() const { return !base_.empty() && !key_.empty(); }
  const std::string& base() const { return base_; }

  // POST /api/v1/reviews with the files (field "files"), "mode" and "public_web_check".
  Response Submit(const Ctx& ctx, std::string_view mode, const std::vector<File>& files,
                  std::string_view idempotency_key) const;
  // GET /api/v1/reviews/<task id>.
  Response GetReview(const Ctx& ctx, std::string_view task_id) const;
  // GET /api/v1/reports/<report id>/exports/<format>; format "pdf", "docx" or "json".
  ExportFile ExportReport(const Ctx& ctx, std::string_view report_id,
                          std::string_view format) const;

 private:
  Response ReadTaskReply(const Ctx& ctx, const httpclient::Request& req) const;

  std::string base_;
  std::string key_;
  httpclient::Client http_;
};

// The last path element of an upload's name ("document.pdf" when blank).
std::string safeFileName(std::string_view name);
// The file name of an export reply's Content-Disposition, made safe; "栎评报告.<format>"
// when there is none.
std::string responseFileName(const std::optional<std::string>& disposition,
                             std::string_view format);

}  // namespace tamrel::review
