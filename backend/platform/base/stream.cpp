/*
 * Moves bytes between callers and files through POSIX descriptors, with a buffer in between to
 * keep system calls few. Written pieces gather until the next one does not fit or Close flushes
 * them; reads fill the buffer and hand out the window from pos_ to end_, which Read and Peek
 * share. A system call that fails turns into an Error, but one interrupted by a signal is retried.
 * A FileWriter destroyed without Close drops what is still buffered.
 */
#include "platform/base/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/error.hpp"

namespace tamrel::io {
namespace {

// Reads errno, so call it straight after the failed call, before anything else can change it.
Error SystemError(const char* what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

// One Read may return less than asked, so this loops; a count below `n` means the stream ended.
size_t ReadFull(Reader& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = in.Read(buf + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

size_t ViewReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

FileWriter::FileWriter(const std::string& path, size_t buffer_size, int mode)
    : path_(path), cap_(std::max<size_t>(buffer_size, 1)) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) throw SystemError("create", path);
  buf_.reserve(cap_);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::WriteAll(const char* p, size_t left) {
  while (left > 0) {
    ssize_t k = ::write(fd_, p, left);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw SystemError("write", path_);
    }
    p += k;
    left -= static_cast<size_t>(k);
  }
}

void FileWriter::FlushBuffer() {
  WriteAll(buf_.data(), buf_.size());
  buf_.clear();
}

void FileWriter::Write(std::string_view data) {
  if (fd_ < 0) throw Error("write " + path_ + ": file is closed");
  // Flushing first keeps the order when a large piece then goes straight to the file. With a
  // capacity of 7, "abc" followed by "defgh" makes 8, so "abc" is written and "defgh" buffered.
  if (buf_.size() + data.size() > cap_) FlushBuffer();
  if (data.size() >= cap_) {
    WriteAll(data.data(), data.size());  // large pieces bypass the buffer
  } else {
    buf_.append(data);
  }
}

void FileWriter::Close() {
  if (fd_ < 0) return;
  try {
    FlushBuffer();
  } catch (...) {
    ::close(fd_);
    // Forgetting the descriptor keeps the destructor from closing a number that may by then belong
    // to another file.
    fd_ = -1;
    throw;
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) throw SystemError("close", path_);
}

FileReader::FileReader(const std::string& path, size_t buffer_size)
    : path_(path), buf_(std::max<size_t>(buffer_size, 1), '\0') {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw SystemError("open", path);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view FileReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  // The unread bytes move to the front to make room for `n`. The view returned points into the
  // buffer, so it holds only until the next Peek or Read.
  if (end_ - pos_ < n) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n) {
      ssize_t k = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw SystemError("read", path_);
      }
      if (k == 0) break;
      end_ += static_cast<size_t>(k);
    }
  }
  return std::string_view(buf_.data() + pos_, std::min(n, end_ - pos_));
}

size_t FileReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  // Refills only when nothing is left, so a Read may stop short at the buffer's edge and 0 still
  // means the end.
  if (pos_ == end_) {
    pos_ = end_ = 0;
    for (;;) {
      ssize_t k = ::read(fd_, buf_.data(), buf_.size());
      if (k < 0) {
        if (errno == EINTR) continue;
        throw SystemError("read", path_);
      }
      end_ = static_cast<size_t>(k);
      break;
    }
    if (end_ == 0) return 0;
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace tamrel::io
