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
//
// Beyond single objects the client does what backups need: multipart uploads of a local
// file (parts read from disk as they are sent, several in flight), listing by prefix in
// pages that follow the continuation token, and multi-object deletion in batches.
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
  // For one request (one part of a multipart upload, one page of a listing).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// The size of the parts of UploadFile and how many are sent at once.
struct UploadOptions {
  int64_t part_size = int64_t{10} << 20;
  int parallel = 3;
};

// The most parts one multipart upload may have.
inline constexpr int64_t kMaxUploadParts = 10000;
// The part size UploadFile uses for a file of `size` bytes: `part_size`, or the
// smallest whole number of MiB that keeps the parts within kMaxUploadParts.
int64_t PartSizeFor(int64_t size, int64_t part_size);

// The most keys one listing page or one multi-object delete carries.
inline constexpr int kMaxKeysPerRequest = 1000;

// One query parameter, unencoded. An empty value is written as the bare name ("uploads").
struct QueryParam {
  std::string name;
  std::string value;
};

// What a request on a bucket or one of its objects consists of, before signing. Further
// operations (multipart uploads, listing, batch deletion) are built on this and Send.
struct RequestSpec {
  std::string method = "GET";
  std::string key;          // the object; "" for the bucket itself
  // Signed query ("uploads", "partNumber=1&uploadId=...", "delete"), kept as given.
  std::string subresource;
  // Further query parameters that are not signed ("prefix=a%2F&marker=..."), already
  // encoded.
  std::string query;
  // Query parameters as plain values, percent-encoded here for the address. Those the
  // service counts as sub-resources ("uploadId", "partNumber", "continuation-token", ...)
  // enter the signature sorted by name with their plain values; the others ("list-type",
  // "prefix", "max-keys") are not signed.
  std::vector<QueryParam> params;
  std::string content_type;
  std::string content_md5;  // base64 of the body's MD5, when the operation needs it
  // "x-oss-..." headers; names in lower case. They enter the signature sorted by name.
  std::vector<httpclient::Header> oss_headers;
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

  // Stores the file at `path` under `key` by a multipart upload: initiate, the parts
  // (read from the file while they are sent, `parallel` of them in flight), then the
  // completion with every part's ETag in order. When a part or the completion fails the
  // upload is aborted, so no parts are left behind, and the first failure is thrown.
  void UploadFile(const Ctx& ctx, std::string_view key, const std::string& path,
                  const UploadOptions& options = {}) const;
  // Every key that begins with `prefix`, in the service's order, read page by page
  // (kMaxKeysPerRequest at most each) following the continuation token.
  std::vector<std::string> ListKeys(const Ctx& ctx, std::string_view prefix) const;
  // Deletes the keys in batches of kMaxKeysPerRequest, each one quiet multi-object
  // delete; the first batch that fails ends it with that failure.
  void DeleteKeys(const Ctx& ctx, const std::vector<std::string>& keys) const;

  // The address of an object (for logs: no credentials in it).
  std::string ObjectURL(std::string_view key) const;

  // Builds and signs a request on an object. `subresource` is the query without "?"
  // ("uploads", "partNumber=1&uploadId=..."; "" for none), kept as given in the address and
  // in the signature; `content_type` and `content_md5` enter the signature.
  httpclient::Request Sign(std::string_view method, std::string_view key,
                           std::string_view subresource, std::string_view content_type,
                           std::string_view content_md5,
                           std::chrono::system_clock::time_point now) const;
  // The same for a full request description.
  httpclient::Request Sign(const RequestSpec& spec,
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

// True for a query parameter that the service signs as part of the resource.
bool IsSubresource(std::string_view name);

// `text` as XML character data. Throws tamrel::Error for control characters that XML
// cannot carry.
std::string XmlEscape(std::string_view text);

}  // namespace tamrel::objectstore
