// The servers that the HTTP load benchmark (run-http.sh) measures:
//   tamrel  the system's router (global chain, access log) on our transport
//   bare    one route without any step on our transport
//   beast   a minimal Boost.Beast server (handlers on the I/O threads), the reference
// Usage: bench_http_server MODE PORT [IO_THREADS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/config/config.hpp"
#include "internal/handler/health.hpp"
#include "internal/handler/router.hpp"
#include "internal/logger/logger.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Starts one of three HTTP servers, chosen by the first argument, on the loopback interface and
// serves until SIGINT or SIGTERM. In beast mode RunBeast accepts connections and gives each a
// BeastSession, which alternates reading and replying. The other two modes build a Router and hand
// it to the project's Server, and differ only in the routes and steps it holds. Signals are
// handled in two ways: inside the io_context for beast, by a blocked mask and sigwait for the
// rest.
const std::string kHealth = R"({"service":"tamrel","status":"ok","version":"v0.0.14"})";

// One connection. The pending handler holds the shared_ptr, so the session lives as long as a read
// or write is outstanding; a handler that starts nothing new lets it go and the socket closes. It
// must be owned by a shared_ptr before Read is called.
class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  explicit BeastSession(tcp::socket s) : sock_(std::move(s)) {}
  void Read() {
    // Clears the last request, but not buf_, which may already hold the start of the next one.
    req_ = {};
    bhttp::async_read(sock_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Reply();
    });
  }

 private:
  void Reply() {
    res_ = {};
    res_.version(11);
    res_.keep_alive(req_.keep_alive());
    res_.set(bhttp::field::content_type, "application/json; charset=utf-8");
    if (req_.target() == "/health") {
      res_.result(200);
      res_.body() = kHealth;
    } else {
      res_.result(404);
      res_.body() = R"({"code":10004,"data":{},"message":"not found"})";
    }
    // Sets Content-Length from the body, so it must follow the body; a client on a kept connection
    // needs it to find the end.
    res_.prepare_payload();
    bhttp::async_write(sock_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }
  tcp::socket sock_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

void Accept(tcp::acceptor& a, asio::io_context& io) {
  // Each socket gets its own strand, so its handlers never overlap though several threads run the
  // io_context.
  a.async_accept(asio::make_strand(io), [&a, &io](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<BeastSession>(std::move(s))->Read();
    }
    Accept(a, io);
  });
}

int RunBeast(uint16_t port, int threads) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  Accept(a, io);
  asio::signal_set sigs(io, SIGINT, SIGTERM);
  sigs.async_wait([&](beast::error_code, int) { io.stop(); });
  std::vector<std::thread> ts;
  // Counts from 1 because the calling thread runs the loop too: 2 threads means one extra.
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s tamrel|bare|beast PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  int io_threads = argc > 3 ? std::atoi(argv[3]) : 2;
  // Returns before the signals are blocked below, as the signal_set needs them delivered.
  if (mode == "beast") return RunBeast(port, io_threads);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Done before the server starts any thread, since threads inherit the mask; sigwait needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tamrel::config::Config cfg;
  cfg.server.trusted_proxies = {"127.0.0.0/8", "::1/128"};
  std::unique_ptr<tamrel::http::Router> router;
  if (mode == "tamrel") {
    router = tamrel::handler::NewRouter(cfg, tamrel::handler::RouterDeps{});
  } else if (mode == "bare") {
    router = std::make_unique<tamrel::http::Router>();
    router->Handle("GET", "/health", {{"Health", tamrel::handler::Health}});
    router->NoRoute({{"none", [](tamrel::http::Context& c) {
                        c.JSON(404, R"({"code":10004,"data":{},"message":"not found"})");
                      }}});
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  tamrel::http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  opts.io_threads = io_threads;
  tamrel::http::Server server(opts, *router);
  server.Start();
  int sig = 0;
  sigwait(&stop, &sig);
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}
