/*
 * Reads the kernel's count of acknowledged bytes for a socket, falling back to the length of its
 * send queue.
 */
#include "platform/http/tcpinfo.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace tamrel::http {

uint64_t BytesTaken(int fd, uint64_t written, uint32_t* window) {
  if (window != nullptr) *window = 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel sets `len` to what it really filled in, so a field counts only when it lies wholly
  // within that length.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    if (window != nullptr && len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
      *window = info.tcpi_snd_wnd;
    }
    return info.tcpi_bytes_acked;
  }
  int queued = 0;  // unsent and unacknowledged bytes
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= 0) {
    // Stops at 0, since the unsigned difference would wrap if more were queued than `written`
    // tells.
    return written > static_cast<uint64_t>(queued) ? written - static_cast<uint64_t>(queued) : 0;
  }
  return written;
}

}  // namespace tamrel::http
