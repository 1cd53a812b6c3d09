/*
 * Listens on a loopback port and plays the remote side for client tests. One thread accepts
 * connections and starts a further thread for each; that thread reads a request, stores it, calls
 * the handler and sends the reply. The stored requests and the connection threads are shared under
 * one mutex, and a stop flag ends the waiting loops. The handler runs on connection threads, so
 * what it captures must outlive the server and bear calls from several threads at once.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests of outgoing HTTP: it records every
// request (chunked bodies decoded) and answers what the test's handler returns, one
// request per connection. Header-only; include it from tests only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamrel::httpclient::testing {

// Headers keep their order, spelling and duplicates as received.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // First value of a header (name compared without regard to case); "" when absent.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      // Equal lengths are required first, so "X-A" does not match "X-AB".
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
    }
    return {};
  }
  // Tells an empty header from an absent one, which Header cannot, as it gives "" for both.
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return true;
    }
    return false;
  }
};

// The delay applies to a raw reply too.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  std::string raw;                     // when set, sent as it is instead of the above
};

// A reply with its status, headers, body and delay.
inline Reply MakeReply(int status, std::vector<std::pair<std::string, std::string>> headers,
                       std::string body, std::chrono::milliseconds delay = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

class TestServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so tests
    // running side by side do not collide.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket from its first step.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // The acceptor is joined first, so no connection thread can be added afterwards. The threads are
  // joined without the lock, since Serve may need it to finish.
  ~TestServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, so a test can read it while connections go on.
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t RequestCount() const { return Requests().size(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait makes the loop look at stop_ about every 20 ms, where a blocking accept
      // could hang the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Reads until `data` holds at least `n` bytes; false on end or error.
  bool Fill(int c, std::string& data, size_t n) {
    char buf[16384];
    // recv takes whatever has arrived, so `data` may end up longer than `n`; callers cut it
    // themselves.
    while (data.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return false;
      data.append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  // Each round searches again from `from`, so a marker split over two reads is still found.
  bool FillUntil(int c, std::string& data, const std::string& marker, size_t from, size_t* at) {
    while (true) {
      size_t p = data.find(marker, from);
      if (p != std::string::npos) {
        *at = p;
        return true;
      }
      if (!Fill(c, data, data.size() + 1)) return false;
    }
  }

  void Serve(int c) {
    std::string data;
    size_t end;
    ReceivedRequest req;
    bool ok = FillUntil(c, data, "\r\n\r\n", 0, &end);
    if (ok) {
      std::string head = data.substr(0, end);
      size_t pos = 0;
      size_t eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      // The target lies between the first and last space: in "GET /path HTTP/1.1" they are at 3
      // and 9, giving 5 characters from index 4.
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      pos = eol == std::string::npos ? head.size() : eol + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        std::string v = colon == std::string::npos ? "" : h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), v);
        pos = e + 2;
      }
      // The read that completed the head may already hold the start of the body; 4 is the length
      // of the blank-line marker.
      std::string rest = data.substr(end + 4);
      if (req.Header("Transfer-Encoding") == "chunked") {
        req.chunked = true;
        size_t p = 0;
        while (true) {
          size_t le;
          if (!FillUntil(c, rest, "\r\n", p, &le)) break;
          size_t size = std::strtoul(rest.substr(p, le - p).c_str(), nullptr, 16);
          // For "5\r\nhello\r\n" le is 1 and size 5, so 10 bytes are needed, the content starts at
          // 3 and the next chunk at 10.
          if (!Fill(c, rest, le + 2 + size + 2)) break;
          req.body.append(rest, le + 2, size);
          p = le + 2 + size + 2;
          if (size == 0) break;
        }
      } else {
        // Without the header the text is empty and parses as 0, so nothing more is awaited.
        size_t len = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
        Fill(c, rest, len);
        req.body = rest.substr(0, len);
      }
      {
        // Stored before the handler and the delay, so a request whose client gives up waiting is
        // still counted.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      auto until = std::chrono::steady_clock::now() + reply.delay;
      // Sleeps in small steps so that the destructor can end a long delay early.
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
      bool has_length = false;
      for (const auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
        has_length |= strcasecmp(k.c_str(), "Content-Length") == 0;
      }
      if (reply.raw.empty()) {
        if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + reply.body;
      } else {
        out = reply.raw;
      }
      size_t sent = 0;
      while (!stop_ && sent < out.size()) {
        // A client may hang up early; MSG_NOSIGNAL turns that into an error here instead of a
        // SIGPIPE that would end the test process. A send may also take only part of the data,
        // hence the loop.
        ssize_t w = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards conns_ and requests_; mutable because the const Requests locks it.
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace tamrel::httpclient::testing
