#pragma once
// The stack of the most recent throw on the calling thread, recorded by a hook on the C++
// runtime's throw entry so that a report made after the stack has unwound still shows
// where the exception came from.
namespace tamrel::http::throwtrace {

// Copies up to `max` return addresses of the last throw on this thread; returns the count.
int Last(void** frames, int max);

}  // namespace tamrel::http::throwtrace
