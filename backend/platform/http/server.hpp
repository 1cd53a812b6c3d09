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
// A reply the server cuts off so, evicts, gives the place of, or cuts at shutdown is told
// why (Context::WhenStreamEnds); the ends of those cut at shutdown are told before
// Shutdown returns (for a producer still running: as it returns, a moment at most).
//
// Streamed replies: at most max_streams are produced at one time (hold a place), and one
// signed-in user holds at most max_streams_per_user of them. Every one begins without a
// place and gathers its reply in memory up to stream_held_bytes: one that ends so goes out
// whole as a plain reply, never needing a place, whoever holds the places and however
// many wait for them. The places bound what slow readers of long lists tie up, not short
// replies. The replies being gathered so hold at most stream_held_memory in all,
// stream_held_bytes each from before they read anything (a room; a user at most
// max_streams_per_user): one that finds no room waits for one, which comes within moments
// since those being gathered wait for nobody, and goes to the user with the least under
// way first; past stream_wait it goes on anyway. A longer one gives its room back and
// needs a place before its first piece goes out: its user already holding its share, or
// waiting for as many, is refused at once; when every place is taken, a user holding two
// places more than the asker gives one up, that of its stream whose client takes the
// least (cut off, "gave_way"); else it waits up to stream_wait, as one of at most 4 x
// max_streams, and is otherwise refused before its first byte (StreamWrite throws
// kErrStreamsBusy, see stream.hpp). A waiter holds nothing that a short reply needs (no
// room, no worker place), and one whose client closes its connection meanwhile gives up
// its waiting place at once. What all of them hold between producer and socket stays
// within stream_memory. A producer that waits for its client to take more gives its
// worker place to other requests meanwhile, so slow readers never hold the workers. A
// stream cut off part-way ends with a reset when its body has no chunks (HTTP/1.0), so
// that it cannot pass for a whole one.
//
// Connections: at most max_connections are kept open (by default a number well below the
// descriptor limit). A new connection at the cap closes the oldest one that no handler is
// serving, so fresh requests are still answered while idle or slow clients fill the cap.
// Idle connections hold no read or write buffers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/context.hpp"

namespace tamrel::http {

struct ServerOptions {
  std::string host;  // "" listens on every interface (IPv6 and IPv4)
  uint16_t port = 0;  // 0 picks a free port (see Server::port)
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  int io_threads = 2;
  int workers = 256;                            // most handlers running at one time
  uint64_t max_header_bytes = 1 << 20;          // request line and header fields
  uint64_t body_memory_limit = 8 << 20;         // larger bodies go to a temporary file
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(10)};
  uint64_t body_min_rate = 32 << 10;            // bytes per second, for the body deadline
  size_t max_connections = 0;                   // 0: from the descriptor limit
  // A request that a route refuses on its headers alone (Handler::RefusesOnHeaders) still
  // has a body up to this size read, so its connection can stay open; larger ones are
  // left unread and the connection closes after the reply.
  uint64_t small_body_bytes = 64 << 10;
  // Streamed replies (see above).
  // A journal of a company-year holds some 25 MB while it streams at full speed.
  size_t max_streams = 8;
  // Places one user holds at most; as many of its replies may wait for one besides, and
  // as many hold rooms of stream_held_memory.
  size_t max_streams_per_user = 4;
  // At most 4 x max_streams wait at one time; more are refused at once.
  std::chrono::milliseconds stream_wait{std::chrono::seconds(10)};
  // What a streamed reply's producer gathers before it needs a place: as much as a
  // stream holds between its producer and its socket, so that a short reply costs no
  // more memory whole than a stream would.
  uint64_t stream_held_bytes = 256 << 10;
  // What all replies being gathered so hold at most (0: no bound): with the room each
  // takes before it reads, this bounds how many producers read at once without a place
  // (a journal's producer holds some 20 MB while it reads).
  uint64_t stream_held_memory = 1 << 20;
  uint64_t stream_min_bytes = 64 << 10;
  std::chrono::milliseconds stream_rate_window{std::chrono::seconds(30)};
  uint64_t stream_memory = 32 << 20;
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

  struct State;

 private:
  State* s_;  // left to leak after an incomplete shutdown (handlers may still use it)
};

}  // namespace tamrel::http
