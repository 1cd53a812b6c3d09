/*
 * Runs Boost.JSON's push parser over a text held whole in memory and turns its callbacks into
 * calls on the caller's Events. A string or key may reach the adapter in several parts, so the
 * parts are gathered in one buffer and passed on once, complete. A syntax error is thrown only
 * after the parser has returned, when the handler has already seen the events before it.
 */
#include "platform/json/events.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <string>

#include "platform/base/error.hpp"

namespace tamrel::json {
namespace {

namespace bj = boost::json;

// The handler that basic_parser drives: joins the pieces of strings and keys and passes
// whole events on.
struct Adapter {
  // The parser requires these four bounds of its handler; the largest size_t leaves nesting depth
  // as the only limit set here.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  Events* out;
  std::string piece;  // the beginning of a string or key that arrives in parts

  // Text that came in a single part is passed through uncopied. The view lasts only for the
  // handler's call, so a handler that keeps the text must copy it.
  std::string_view Whole(bj::string_view s) {
    if (piece.empty()) return {s.data(), s.size()};
    piece.append(s.data(), s.size());
    return piece;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return out->ArrayBegin(), true; }
  bool on_array_end(size_t, bj::error_code&) { return out->ArrayEnd(), true; }
  bool on_object_begin(bj::error_code&) { return out->ObjectBegin(), true; }
  bool on_object_end(size_t, bj::error_code&) { return out->ObjectEnd(), true; }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    piece.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    out->String(Whole(s));
    piece.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, size_t n, bj::error_code& ec) { return on_string_part(s, n, ec); }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    out->Key(Whole(s));
    piece.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t v, bj::string_view, bj::error_code&) { return out->Int(v), true; }
  bool on_uint64(uint64_t v, bj::string_view, bj::error_code&) { return out->Uint(v), true; }
  bool on_double(double v, bj::string_view, bj::error_code&) { return out->Double(v), true; }
  bool on_bool(bool v, bj::error_code&) { return out->Bool(v), true; }
  bool on_null(bj::error_code&) { return out->Null(), true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

void ReadEvents(std::string_view text, Events& events, size_t max_depth) {
  bj::parse_options opt;
  opt.max_depth = max_depth;
  bj::basic_parser<Adapter> p(opt, Adapter{&events, {}});
  bj::error_code ec;
  // `false` says that no more input follows, so a text that ends early is an error, not a pause.
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without an error, so `{} x` would pass if the
  // unread rest were not checked.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) throw Error("invalid JSON: " + ec.message());
}

}  // namespace tamrel::json
