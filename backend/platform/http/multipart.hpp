#pragma once
// multipart/form-data bodies. Text fields are kept in memory; file parts are kept in
// memory while they fit the memory budget (32 MiB by default, shared by all file parts)
// and go to anonymous temporary files otherwise.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/body.hpp"
#include "platform/http/context.hpp"
#include "platform/http/headers.hpp"

namespace tamrel::http {

// The request is not multipart/form-data with a boundary.
inline const ErrorKind kErrNotMultipart{"http: request Content-Type isn't multipart/form-data"};
// The body does not follow the multipart format, or passes the part and field limits.
inline const ErrorKind kErrMultipartMalformed{"multipart: malformed body"};

struct FormFile {
  std::string field;
  // The name the client sent, with everything up to its last "/" or "\" removed.
  std::string filename;
  std::string content_type;
  Headers headers;
  Body data;

  uint64_t size() const { return data.size(); }
  std::string ReadAll() const { return data.ReadAll(); }
};

struct MultipartForm {
  std::multimap<std::string, std::string, std::less<>> values;
  std::vector<FormFile> files;

  // The first value of a text field, "" when absent.
  std::string_view Value(std::string_view field) const;
  // The first file of a field, null when absent.
  const FormFile* File(std::string_view field) const;
  std::vector<const FormFile*> Files(std::string_view field) const;
};

struct MultipartLimits {
  uint64_t max_memory = 32 << 20;           // file bytes kept in memory, all parts together
  uint64_t max_value_bytes = 42 << 20;      // text fields together (memory budget + 10 MiB)
  size_t max_parts = 1000;
  size_t max_part_header_bytes = 64 << 10;
};

// Parses `body` of the given Content-Type. Throws Error(kErrNotMultipart),
// Error(kErrMultipartMalformed) with the reason, or the I/O error of a temporary file.
MultipartForm ParseMultipart(const Body& body, std::string_view content_type,
                             const MultipartLimits& limits = {});
// The request's body; throws Error(kErrBodyTooLarge) when the route's limit was passed.
MultipartForm ParseMultipart(const Context& c, const MultipartLimits& limits = {});

// The boundary of a multipart/form-data Content-Type, "" when it is none.
std::string MultipartBoundary(std::string_view content_type);

}  // namespace tamrel::http
