#pragma once
// What the peer of a connected TCP socket has taken, from the kernel's own counters. Kept
// apart from the server's file: the kernel's header clashes with the C library's one that
// Asio includes.
#include <cstdint>

namespace tamrel::http {

// A count that grows by every byte the peer acknowledged: what left the send queue, as
// opposed to what a write handed to it. Where the kernel counts acknowledged bytes (Linux)
// that count since the connection began; else `written` (every byte written since some
// fixed moment) less what still waits in the send queue; else `written` itself. Only the
// difference between two calls on one socket, with `written` counted alike, means anything.
// `window`, when given, receives the receive window the peer last offered (bytes), 0 where
// the kernel does not tell it.
uint64_t BytesTaken(int fd, uint64_t written, uint32_t* window = nullptr);

}  // namespace tamrel::http
