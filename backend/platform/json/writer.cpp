#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/base/utf8.hpp"

namespace tamrel::json {

namespace {

// What each byte asks of the string writer, looked up in one step since every byte of
// every reply passes here: nothing (it goes out as it is, in runs), an escape (control
// characters, the quote, the backslash and the HTML specials), or a check that the
// multi-byte sequence it begins is well formed (bytes from 0x80 on).
enum ByteClass : unsigned char { kPlain, kEscape, kMultiByte };
constexpr std::array<ByteClass, 256> kClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Plain bytes go out in runs: most texts need no escape at all.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const ByteClass k = kClass[c];
    if (k == kPlain) continue;
    if (k == kMultiByte) {
      // Most such text is Chinese: three bytes led by E1-EC or EE-EF, whose second byte
      // has the full continuation range, checked at once.
      if (c >= 0xE1 && c != 0xED && c <= 0xEF && i + 2 < s.size() &&
          (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      // Text stored before it was checked (or by another program) may hold bytes that
      // are not UTF-8; a reply carries U+FFFD in their place, never the bytes.
      bool valid;
      const size_t n = utf8::Sequence(s, i, &valid);
      if (!valid) {
        out.append(s.data() + run, i - run);
        out.append(utf8::kReplacement);
        run = i + n;
      }
      i += n - 1;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {  // also folds -0
    out += "0";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Writer::FlushTo(std::function<void(std::string_view)> sink, size_t threshold) {
  sink_ = std::move(sink);
  threshold_ = threshold;
}

void Writer::BeforeValue() {
  if (sink_ && out_.size() >= threshold_) {
    sink_(out_);
    out_.clear();
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
  return *this;
}
Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return *this;
}

}  // namespace tamrel::json
