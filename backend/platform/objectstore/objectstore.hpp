#pragma once
// A small client of an Aliyun-OSS-compatible object store: buckets addressed by an
// endpoint, requests signed with an access key pair (HMAC-SHA1 over the canonical
// request, "Authorization: OSS <id>:<signature>"). Virtual-host addressing
// (<bucket>.<endpoint host>) is used, path addressing (<endpoint>/<bucket>/<key>) when the
// endpoint's host is an IP address or "localhost".
//
// Every request has a time-out; a reply outside 200-299 throws APIError with the status
// and the service's error code and message. The secret is never logged or put into a
// message.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ctx.hpp"
#include "platform/base/error.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace tamrel::objectstore {

// The endpoint, key pair or bucket name cannot be used.
inline const ErrorKind kErrInvalidConfig{"object store: invalid configuration"};

// The service answered with a status outside 200-299.
class APIError : public Error {
 public:
  APIError(int status, std::string code, std::string message, std::string request_id);
  int status;
  std::string code;        // e.g. "NoSuchKey", "SignatureDoesNotMatch"
  std::string message;     // the service's message
  std::string request_id;  // "x-oss-request-id"
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// One signed request, ready to send. Exposed so that further operations can be built on
// the same signing.
struct SignedRequest {
  httpclient::Request http;
};

class Client;

class Bucket {
 public:
  const std::string& name() const { return name_; }

  // PUT: writes or replaces the object.
  void PutObject(const Ctx& ctx, std::string_view key, std::string_view data) const;
  // PUT with the body streamed from `reader` (`size` bytes).
  void PutObjectStream(const Ctx& ctx, std::string_view key, httpclient::BodyReader reader,
                       int64_t size) const;
  // DELETE: removes the object; a missing object is success (as the service answers 204).
  void DeleteObject(const Ctx& ctx, std::string_view key) const;

  // The address of an object (for logs: no credentials in it).
  std::string ObjectURL(std::string_view key) const;

  // Builds and signs a request on an object. `subresource` is the query without "?"
  // ("uploads", "partNumber=1&uploadId=..."; "" for none), kept as given in the address and
  // in the signature; `content_type` and `content_md5` enter the signature.
  httpclient::Request Sign(std::string_view method, std::string_view key,
                           std::string_view subresource, std::string_view content_type,
                           std::string_view content_md5,
                           std::chrono::system_clock::time_point now) const;
  // Sends a signed request; throws APIError for a reply outside 200-299.
  httpclient::Response Send(const Ctx& ctx, const httpclient::Request& request) const;

 private:
  friend class Client;
  Bucket(const Client& client, std::string name) : client_(&client), name_(std::move(name)) {}
  const Client* client_;
  std::string name_;
};

class Client {
 public:
  // `endpoint` is "host[:port]" (https then) or "http(s)://host[:port]"; a trailing "/" is
  // dropped. Throws kErrInvalidConfig for an empty or unusable endpoint or key pair.
  Client(std::string_view endpoint, std::string access_key_id, std::string access_key_secret,
         Options options = {});

  // Throws kErrInvalidConfig for a name that is no valid bucket name (3-63 characters of
  // a-z, 0-9 and "-", neither starting nor ending with "-"). Contacts nobody.
  std::shared_ptr<Bucket> OpenBucket(std::string_view name) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // host[:port] of the endpoint

 private:
  friend class Bucket;
  std::string scheme_;
  std::string host_;
  bool path_style_ = false;
  std::string access_key_id_;
  std::string access_key_secret_;
  httpclient::Client http_;
};

// True for a valid bucket name.
bool ValidBucketName(std::string_view name);

// The signature of a canonical string under a secret (base64 of HMAC-SHA1).
std::string SignString(std::string_view secret, std::string_view string_to_sign);

}  // namespace tamrel::objectstore
