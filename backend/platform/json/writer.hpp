#pragma once
// A streaming JSON writer with the system's output rules: compact; '<', '>' and '&'
// written as \u003c \u003e \u0026; other characters as UTF-8 (bytes that are not
// UTF-8 as U+FFFD, one per maximal invalid subpart); numbers formatted by us
// (doubles in the shortest round-trip form without exponent, non-finite as null).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::json {

// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s);
// Appends a double: shortest form that reads back the same, never with an exponent;
// NaN and infinities become null.
void AppendDouble(std::string& out, double v);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts already encoded JSON as one value (a decimal's digits, a stored document).
  Writer& Raw(std::string_view encoded);

  // Shorthands for a member: Key(k) followed by the value.
  Writer& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  Writer& Member(std::string_view k, const char* v) { return Key(k).String(v); }
  Writer& Member(std::string_view k, int64_t v) { return Key(k).Int(v); }
  Writer& Member(std::string_view k, int v) { return Key(k).Int(v); }
  Writer& Member(std::string_view k, uint64_t v) { return Key(k).Uint(v); }
  Writer& Member(std::string_view k, double v) { return Key(k).Double(v); }
  Writer& Member(std::string_view k, bool v) { return Key(k).Bool(v); }

  // From now on, whenever at least `threshold` bytes wait before the next value begins,
  // they are handed to `sink` and the buffer starts again (its memory kept), so that a
  // long document never sits whole in memory. str() and Take() then hold only what has
  // not been handed on yet.
  void FlushTo(std::function<void(std::string_view)> sink, size_t threshold);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::function<void(std::string_view)> sink_;
  size_t threshold_ = 0;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace tamrel::json
