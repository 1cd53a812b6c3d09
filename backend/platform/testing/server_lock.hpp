#pragma once
// Test programs run in parallel against the same PostgreSQL and MariaDB servers. A test
// that creates, drops or inspects tables there holds this exclusive lock (a lock file named
// after the DSN, shared by every test program) while it runs: PostgreSQL's catalog views
// fail with "could not open relation with OID" when another session drops a table while
// they are read.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tamrel::testing {

class ServerLock {
 public:
  explicit ServerLock(const std::string& dsn) {
    std::string path =
        "/tmp/tamrel-test-db-" + std::to_string(std::hash<std::string>()(dsn)) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ServerLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tamrel::testing
