#pragma once
// The HTTP/1.1 server. A few I/O threads do all socket work asynchronously, so idle
// keep-alive connections and slow clients cost no thread; request bodies are read in
// full (to memory, or to a temporary file once large) before the handler runs on a
// worker thread; replies are streamed back by the I/O threads.
//
// Time-outs: the request header must arrive within read_header_timeout (from the
// connection's start, or from the first byte of a later request); a keep-alive connection
// waits idle_timeout for its next request. A body that stops coming for body_idle_timeout
// is cut off, and so is one still unfinished body_idle_timeout plus (route limit /
// body_min_rate) after its header; a route without a limit has no overall deadline.
// Replies have no overall time-out. A reply written while it is produced (chunked, see
// Context::BeginStream) is cut off when its client takes nothing for idle_timeout (or,
// while its window is shut, for as long as the minimum rate gives for reading the window
// it offered, if longer), or, once its header went out, takes less than stream_min_bytes
// per stream_rate_window: it is cut once it has fallen two windows' minimum behind beyond
// the largest receive window it offered (a window in which the producer was behind does
// not count, and taking more than the minimum banks nothing); that also ends the
// producer, and the memory of the reply. What the client took is what it acknowledged
// (the kernel's count, tcpinfo.hpp), not what the writes handed to the kernel: the socket
// buffers hold megabytes, so a steady reader may see no write complete for many windows,
// and a reader in bursts may read a whole buffer while the count stands still.
// A reply the server cuts off so, evicts, cuts for an ended session or at shutdown is told
// why (Context::WhenStreamEnds); the ends of those cut at shutdown are told before
// Shutdown returns (for a producer still running: as it returns, a moment at most).
//
// Requests run on fibers: a handler that waits for its client, or for a place, gives its
// worker thread back, so the server's threads stay within its I/O threads and its
// workers whatever the number of waiting or slow requests. The workers are about as many
// as the cores, so that the handlers on the CPU at one time stay near that number.
//
// Fair workers: a request waits for a worker in the queue of its key (ServerOptions::admit:
// the user of a token whose signature checks, else the client address), and the keys
// that wait take their turns round-robin, so that one key's hundredth request waits
// behind every other key's first; at most worker_share of the workers run one key's
// requests at a time. A request that ran before (woken from a wait, or giving way at a
// checkpoint) goes first among its key's. Requests that admit marks express (a health
// check, the client's files) never wait for the workers: a few threads of their own serve
// them, fairly by key as well. A request still waiting for a worker stream_wait after it
// arrived (its first byte, or, with a body, once the body is in) is refused then
// (Handler::ServeBusy) without running, and one whose client closes its connection
// meanwhile is dropped; a running one learns that its client went away at its next
// checkpoint (Ctx::Checkpoint) or piece. The checkpoint also gives the worker to the
// requests of other keys that wait for one, before the request goes on. Heavy work that
// no checkpoint can break into (Ctx::heavy_turn) runs on at most heavy_workers of the
// workers at a time, so that the others stay free for every other request; a request
// waits for such a turn in its key's queue, holding no worker, and is refused
// (Error(kErrStreamsBusy)) when none came by stream_wait after it arrived.
// A handler that blocks its thread on something outside the process (OutsideWait: a
// statement on a database server, an outside service, a bounded turn) holds no worker
// meanwhile: another thread takes its turn, up to 8 such waits per worker in all and
// 2 × worker_share (at least 4) of one key, beyond which a wait keeps its worker; a
// waiting request does not count in its key's running share.
// A fiber that must not move to another thread (ThreadPin: it holds a database
// connection, say) blocks its worker in a wait; while it waits for a place or for its
// client so, another thread may take its turn (at most as many more as there are
// workers), so that waits whose end needs a worker cannot hold every one.
//
// Streamed replies: every one begins at once and gathers its reply in memory up to
// stream_held_bytes, reserving nothing: one that ends so goes out whole as a plain reply,
// never waiting for anything another request holds. Only a longer one needs a place to go
// on (at most max_streams in all, max_streams_per_user of one signed-in user). One that
// finds none waits for one, as one of at most max_streams waiting and of
// max_streams_per_user of its user (beyond those it is refused at once), until
// stream_wait after its request arrived; it is then refused before its first byte
// (StreamWrite throws kErrStreamsBusy, see stream.hpp). That wait counts from the
// request's arrival across its wait for a worker and its gathering: a reply still
// gathered then takes a place at once (at its next piece or checkpoint) or is refused. A
// free place goes to the waiter of the user with the fewest places, except that one
// waiting for half of stream_wait goes before every newer one. A waiter holds no thread, and one whose client closes its
// connection meanwhile leaves at once. No running stream is cut to make room for another.
// What each holds between producer and socket is a few pieces, so the places bound the
// memory of the streams.
// A producer that waits for its client to take more is a suspended fiber as well. What a
// stream leaves unsent in its socket is bounded (TCP_NOTSENT_LOWAT) to about one piece, so
// that the kernel holds little more for it than the client's window.
// A stream cut off part-way by its failing producer ends with a reset when its body has
// no chunks (HTTP/1.0), so that it cannot pass for a whole one. Every cut of the server's
// own (rate, idle, eviction, session, shutdown) ends its connection with a reset, so that
// nothing the kernel still holds of the reply goes out after the cut.
// A reply whose request went through a session gate (Context::SetStreamCheck) has its
// session checked on a timer of its own, from the moment it needs a place until it has
// ended, whatever its client's pace and whether its producer writes, waits for room or
// waits for a place: once the session has ended, a reply going out is cut ("session"),
// and one waiting for a place or still gathered is refused before its first byte
// (kErrSessionEnded).
//
// Connections: at most max_connections are kept open (by default a number well below the
// descriptor limit). A new connection at the cap closes the oldest one that no handler is
// serving, so fresh requests are still answered while idle or slow clients fill the cap.
// Idle connections hold no read or write buffers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/context.hpp"

namespace tamrel::http {

// How a request waits for a worker (ServerOptions::admit).
struct Admission {
  // Whose queue it waits in; "" for the client address (the peer's).
  std::string key;
  // Served without waiting for the workers (quick replies that read nothing that others
  // hold: a health check, the client's files).
  bool express = false;
  // For a request under a session: false once that session has ended (asked on the
  // express threads, and on the request's own fiber after a wait; it may read the
  // database). From the moment the request is queued until its reply has ended, it is
  // asked every Context::kStreamCheckEvery, so that every wait of the request ends when
  // its session ends: one for a worker is answered Handler::ServeEnded without running,
  // one for a turn of heavy work or for a place throws Error(kErrSessionEnded), a reply
  // still gathered is refused so at its next piece or checkpoint, and one going out is
  // cut. A request that gets its turn or its place after waiting for it is asked at once.
  std::function<bool()> session;
};

// The default number of workers: twice the cores the process may run on (at least 4).
int DefaultWorkers();

struct ServerOptions;
// The most handlers that run at one time on the threads of `o`: its workers and its
// express threads (a thread that blocks in a wait aside).
int HandlerThreads(const ServerOptions& o);

struct ServerOptions {
  std::string host;  // "" listens on every interface (IPv6 and IPv4)
  uint16_t port = 0;  // 0 picks a free port (see Server::port)
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  int io_threads = 2;
  int workers = DefaultWorkers();               // most handlers running at one time
  // Of those, most running one key's requests at a time (0: an eighth, at least 2).
  int worker_share = 0;
  // The threads that serve express requests (0: a quarter of the workers, 2 to 8).
  int express_workers = 0;
  // Of the workers, most in heavy work at a time (0: half, at least 1: as many as the
  // cores by default, the other half left for everything else).
  int heavy_workers = 0;
  // Asked on an I/O thread once a request is read (its decoded path given): quick, no
  // blocking. Unset: every request waits in the queue of its client address.
  std::function<Admission(const Request& req, std::string_view path)> admit;
  // A worker thread left idle this long ends (a few are kept).
  std::chrono::milliseconds worker_idle{std::chrono::seconds(10)};
  uint64_t max_header_bytes = 1 << 20;          // request line and header fields
  uint64_t body_memory_limit = 8 << 20;         // larger bodies go to a temporary file
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(10)};
  uint64_t body_min_rate = 32 << 10;            // bytes per second, for the body deadline
  size_t max_connections = 0;                   // 0: from the descriptor limit
  // A request that a route refuses on its headers alone (Handler::RefusesOnHeaders) still
  // has a body up to this size read, so its connection can stay open; larger ones are
  // left unread and the connection closes after the reply.
  uint64_t small_body_bytes = 64 << 10;
  // Streamed replies (see above). With producers that hold a batch of rows and a few
  // pieces each, places are cheap: enough that a dozen accounts at their share cannot take
  // them all.
  size_t max_streams = 64;
  size_t max_streams_per_user = 4;
  // At most this many wait for a place at one time (0: max_streams); more are refused
  // at once.
  size_t max_stream_waiters = 0;
  // How long after its arrival a request may wait for a worker, and a long reply for a
  // place.
  std::chrono::milliseconds stream_wait{std::chrono::seconds(10)};
  // How long after its arrival a long handler may wait for its turn of heavy work
  // (Ctx::Heavy::kTakeLong): its user waits for long work anyway, and the wait holds no
  // worker.
  std::chrono::milliseconds long_wait{std::chrono::seconds(60)};
  // What a streamed reply's producer gathers before it needs a place: as much as a
  // stream holds between its producer and its socket, so that a short reply costs no
  // more memory whole than a stream would.
  uint64_t stream_held_bytes = 256 << 10;
  uint64_t stream_min_bytes = 64 << 10;
  std::chrono::milliseconds stream_rate_window{std::chrono::seconds(30)};
};

class Server {
 public:
  // `handler` must outlive the server.
  Server(ServerOptions opts, const Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving in the background. Throws tamrel::Error when the
  // address cannot be bound ("listen tcp :9000: bind: address already in use").
  void Start();
  // The bound port (useful with port 0).
  uint16_t port() const;

  // Stops accepting, closes idle connections, lets active requests finish and closes
  // their connections after the reply. Returns true when every request finished within
  // `deadline`; otherwise the remaining connections are cut off and it returns false (a
  // handler still running then is left to finish on its own thread, and the caller should
  // end the process soon).
  bool Shutdown(std::chrono::milliseconds deadline);
  // Blocks until Shutdown has completed.
  void Wait();

  // The server's own record of its streams and threads.
  struct Counts {
    size_t placed = 0;          // streamed replies holding a place
    size_t waiting = 0;         // waiting for one
    size_t worker_threads = 0;  // worker threads that exist (running or idle)
    size_t queued = 0;          // requests waiting for a worker
    size_t running = 0;         // requests on a worker now (those waiting outside too)
    size_t outside = 0;         // of those, waiting outside the process (OutsideWait)
    uint64_t dropped = 0;       // requests whose client went away before they ran
    uint64_t overdue = 0;       // requests refused for waiting for a worker too long
  };
  Counts counts() const;

  struct State;

 private:
  State* s_;  // left to leak after an incomplete shutdown (handlers may still use it)
};

}  // namespace tamrel::http
