#pragma once
// Byte streams that layers stack on (files, compression, encryption, archives), so that
// large data passes through in pieces and is never held whole in memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamrel::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; returns 0 only at the end of the stream. Throws tamrel::Error
  // when the stream is damaged or cannot be read.
  virtual size_t Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data`; throws tamrel::Error when it cannot.
  virtual void Write(std::string_view data) = 0;
};

// Reads until `n` bytes or the end; returns the count.
size_t ReadFull(Reader& in, char* buf, size_t n);

// Collects everything written (tests, small payloads).
class StringWriter : public Writer {
 public:
  void Write(std::string_view data) override { out_.append(data); }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Reads bytes that the caller keeps alive.
class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// A file opened for writing through a buffer. The file is created (mode `mode` before the
// umask) or truncated. Close flushes and reports errors; the destructor closes silently.
class FileWriter : public Writer {
 public:
  FileWriter(const std::string& path, size_t buffer_size = size_t{1} << 20, int mode = 0600);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(std::string_view data) override;
  void Close();

 private:
  void WriteAll(const char* p, size_t n);
  void FlushBuffer();
  std::string path_;
  int fd_ = -1;
  std::string buf_;
  size_t cap_;
};

// A file opened for reading through a buffer.
class FileReader : public Reader {
 public:
  explicit FileReader(const std::string& path, size_t buffer_size = size_t{1} << 20);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  size_t Read(char* buf, size_t n) override;
  // Up to `n` bytes ahead (fewer only at the end) without consuming them; `n` must not
  // exceed the buffer size.
  std::string_view Peek(size_t n);

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace tamrel::io
