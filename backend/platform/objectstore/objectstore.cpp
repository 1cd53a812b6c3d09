#include "platform/objectstore/objectstore.hpp"

namespace tamrel::objectstore {

APIError::APIError(int status, std::string code, std::string message, std::string request_id)
    : Error("object store: " + message), status(status), code(std::move(code)),
      message(std::move(message)), request_id(std::move(request_id)) {}

Client::Client(std::string_view, std::string access_key_id, std::string access_key_secret,
               Options)
    : access_key_id_(std::move(access_key_id)), access_key_secret_(std::move(access_key_secret)) {}

std::shared_ptr<Bucket> Client::OpenBucket(std::string_view name) const {
  return std::shared_ptr<Bucket>(new Bucket(*this, std::string(name)));
}

void Bucket::PutObject(const Ctx&, std::string_view, std::string_view) const {}
void Bucket::PutObjectStream(const Ctx&, std::string_view, httpclient::BodyReader, int64_t) const {}
void Bucket::DeleteObject(const Ctx&, std::string_view) const {}
std::string Bucket::ObjectURL(std::string_view) const { return ""; }
httpclient::Request Bucket::Sign(std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view,
                                 std::chrono::system_clock::time_point) const {
  return {};
}
httpclient::Response Bucket::Send(const Ctx&, const httpclient::Request&) const { return {}; }

bool ValidBucketName(std::string_view) { return true; }
std::string SignString(std::string_view, std::string_view) { return ""; }

}  // namespace tamrel::objectstore
