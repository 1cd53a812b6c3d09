#pragma once
// Reading a JSON document as a stream of events, without building it. A reader that keeps
// only what it needs (and counts the rest) stays within its own bounds however the
// document is shaped, where a whole document in memory costs many times its text.
//
// The syntax is the one Parse accepts (RFC 8259, at most `max_depth` nested arrays and
// objects); a malformed document throws Error("invalid JSON: ...") after the events of
// its well-formed beginning.
#include <cstdint>
#include <string_view>

namespace tamrel::json {

class Events {
 public:
  virtual ~Events() = default;
  virtual void ArrayBegin() {}
  virtual void ArrayEnd() {}
  virtual void ObjectBegin() {}
  virtual void ObjectEnd() {}
  // A member's key; its value's events follow.
  virtual void Key(std::string_view key) {}
  virtual void String(std::string_view s) {}
  virtual void Int(int64_t v) {}
  virtual void Uint(uint64_t v) {}  // beyond the range of int64_t only
  virtual void Double(double v) {}
  virtual void Bool(bool v) {}
  virtual void Null() {}
};

// Reads `text` as one JSON document, calling `events` in document order. An exception
// of a handler stops the reading and reaches the caller unchanged.
void ReadEvents(std::string_view text, Events& events, size_t max_depth = 32);

}  // namespace tamrel::json
