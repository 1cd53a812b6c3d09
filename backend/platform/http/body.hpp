#pragma once
// Request bodies (held in memory, or in an anonymous temporary file once they grow past a
// threshold) and reply body sources that the transport streams to the client.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamrel::http {

// A request body as received. Small bodies stay in memory; once a body grows beyond the
// memory threshold given to Append, it moves to an unlinked temporary file (so nothing is
// left behind, whatever happens to the process).
class Body {
 public:
  Body() = default;
  explicit Body(std::string content) : mem_(std::move(content)), size_(mem_.size()) {}
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True when the content lives in a temporary file.
  bool spooled() const { return fd_ >= 0; }

  // Appends bytes; moves everything to a temporary file when the size would pass
  // `memory_limit`. Throws tamrel::Error when the file cannot be created or written.
  void Append(const char* data, size_t n, uint64_t memory_limit);

  // Reads up to `n` bytes at `offset`; returns the count (0 at the end). Throws on I/O errors.
  size_t ReadAt(uint64_t offset, char* buf, size_t n) const;
  // The whole content. Throws on I/O errors.
  std::string ReadAll() const;

 private:
  std::string mem_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A reply body of known length, read sequentially by the transport on an I/O thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  // Reads up to `n` bytes at the current position; returns 0 only at the end.
  // Throws on I/O errors (the transport then drops the connection).
  virtual size_t Read(char* buf, size_t n) = 0;
};

// Bytes that outlive the reply (embedded files, constants).
std::unique_ptr<BodySource> ViewSource(std::string_view data);
// Bytes owned by the source.
std::unique_ptr<BodySource> StringSource(std::string data);
// `length` bytes of an open file from `offset`; the source shares ownership of the file.
std::unique_ptr<BodySource> FileSource(std::shared_ptr<const class File> file, uint64_t offset,
                                       uint64_t length);

// An open read-only file, closed when the last owner lets go.
class File {
 public:
  // Opens `path` for reading; throws tamrel::Error with the system's reason on failure.
  static std::shared_ptr<const File> Open(const std::string& path);
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  // Reads up to `n` bytes at `offset`; 0 at the end. Throws on I/O errors.
  size_t ReadAt(uint64_t offset, char* buf, size_t n) const;

 private:
  int fd_;
};

}  // namespace tamrel::http
