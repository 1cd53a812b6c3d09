/*
 * Stores a request body in memory until it passes a limit and then in a nameless temporary file,
 * and serves reply bodies from a view, an owned string or part of an open file. Body and File read
 * by explicit offset through one pread helper, while each source keeps its own position and moves
 * it forward with every Read. Failed system calls surface as Error carrying the system's reason,
 * and interrupted reads and writes are retried.
 */
#include "platform/http/body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/base/error.hpp"

namespace tamrel::http {
namespace {

// Call it straight after the failed system call, since errno is read here and a later call may
// change it.
std::string SysError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// An anonymous temporary file: O_TMPFILE where the file system has it, else a named file
// removed at once.
int OpenTempFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = (dir / "tamrel-body-XXXXXX").string();
  // mkostemp writes the chosen name into tmpl, so the unlink below removes the file just created.
  // The open descriptor keeps the content alive.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw Error(SysError("create temporary body file"));
  ::unlink(tmpl.c_str());
  return fd;
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw Error(SysError("write temporary body file"));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// pread leaves the descriptor's file position alone, so reading a spooled body does not move the
// place where Append writes next. The count may be less than n before the end.
size_t PRead(int fd, uint64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw Error(SysError("read file"));
  }
}

// Holds only a view: the bytes must stay valid for as long as the source is read.
class ViewSourceImpl : public BodySource {
 public:
  explicit ViewSourceImpl(std::string_view d) : data_(d) {}
  uint64_t size() const override { return data_.size(); }
  size_t Read(char* buf, size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class StringSourceImpl : public BodySource {
 public:
  explicit StringSourceImpl(std::string s) : data_(std::move(s)) {}
  uint64_t size() const override { return data_.size(); }
  size_t Read(char* buf, size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class FileSourceImpl : public BodySource {
 public:
  FileSourceImpl(std::shared_ptr<const File> f, uint64_t off, uint64_t len)
      : file_(std::move(f)), off_(off), len_(len) {}
  uint64_t size() const override { return len_; }
  size_t Read(char* buf, size_t n) override {
    // The minimum is taken in 64 bits, so a remainder larger than size_t is not cut before the
    // comparison.
    n = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
    if (n == 0) return 0;
    size_t got = file_->ReadAt(off_ + pos_, buf, n);
    // size() has already announced len_ bytes, so an early end of file is an error and not a
    // normal end.
    if (got == 0) throw Error("read file: the file became shorter while it was sent");
    pos_ += got;
    return got;
  }

 private:
  std::shared_ptr<const File> file_;
  uint64_t off_, len_, pos_ = 0;
};

}  // namespace

// The source gives up its descriptor, otherwise both destructors would close the same one.
Body::Body(Body&& o) noexcept : mem_(std::move(o.mem_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
  o.size_ = 0;
}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    mem_ = std::move(o.mem_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
    o.size_ = 0;
  }
  return *this;
}

Body::~Body() {
  if (fd_ >= 0) ::close(fd_);
}

void Body::Append(const char* data, size_t n, uint64_t memory_limit) {
  if (n == 0) return;
  // The limit itself still fits: with a limit of 10, 6 bytes plus 4 stay in memory, while 6 plus 5
  // open the file. Once fd_ is set the body stays in the file, whatever limit later calls pass.
  if (fd_ < 0 && size_ + n > memory_limit) {
    fd_ = OpenTempFile();
    WriteAll(fd_, mem_.data(), mem_.size());
    // Swapping with an empty string releases the buffer, where clear() would usually keep its
    // capacity.
    std::string().swap(mem_);
  }
  if (fd_ >= 0) {
    WriteAll(fd_, data, n);
  } else {
    mem_.append(data, n);
  }
  // Counted only after the bytes are stored, so a write that throws leaves size_ unchanged.
  size_ += n;
}

size_t Body::ReadAt(uint64_t offset, char* buf, size_t n) const {
  // Also keeps size_ - offset below from wrapping around.
  if (offset >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(buf, mem_.data() + offset, n);
    return n;
  }
  return PRead(fd_, offset, buf, n);
}

std::string Body::ReadAll() const {
  if (fd_ < 0) return mem_;
  std::string out(size_, '\0');
  uint64_t done = 0;
  // PRead may return part of the range, so reading repeats until size_ bytes are there; 0 before
  // that means the file is shorter than what was appended.
  while (done < size_) {
    size_t got = PRead(fd_, done, out.data() + done, static_cast<size_t>(size_ - done));
    if (got == 0) throw Error("read temporary body file: unexpected end");
    done += got;
  }
  return out;
}

std::shared_ptr<const File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(SysError("open " + path));
  return std::make_shared<const File>(fd);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

size_t File::ReadAt(uint64_t offset, char* buf, size_t n) const { return PRead(fd_, offset, buf, n); }

std::unique_ptr<BodySource> ViewSource(std::string_view data) {
  return std::make_unique<ViewSourceImpl>(data);
}

std::unique_ptr<BodySource> StringSource(std::string data) {
  return std::make_unique<StringSourceImpl>(std::move(data));
}

std::unique_ptr<BodySource> FileSource(std::shared_ptr<const File> file, uint64_t offset,
                                       uint64_t length) {
  return std::make_unique<FileSourceImpl>(std::move(file), offset, length);
}

}  // namespace tamrel::http
