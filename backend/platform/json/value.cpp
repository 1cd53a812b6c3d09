/*
 * Parses text into Boost.JSON values under limits on count and depth, and writes such values back
 * through Writer. A text long enough to break the count limit is read twice: first as events that
 * are only counted, then by the real parser, which builds the value. Encoding walks the value
 * recursively, so the nesting of the value sets the depth of the call stack.
 */
#include "platform/json/value.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <vector>

#include <fmt/format.h>

#include "platform/json/events.hpp"

namespace tamrel::json {

// The default count limit is the largest uint64_t, which no text size exceeds, so this form never
// makes the counting pass.
boost::json::value Parse(std::string_view text) { return Parse(text, {}); }

namespace {

// Counts a container once, at its beginning. Ends and keys keep the empty handlers of Events and
// so cost nothing.
class ValueCounter : public Events {
 public:
  explicit ValueCounter(uint64_t max) : max_(max) {}
  void ArrayBegin() override { Count(); }
  void ObjectBegin() override { Count(); }
  void String(std::string_view) override { Count(); }
  void Int(int64_t) override { Count(); }
  void Uint(uint64_t) override { Count(); }
  void Double(double) override { Count(); }
  void Bool(bool) override { Count(); }
  void Null() override { Count(); }

 private:
  void Count() {
    // Counts before comparing: with a limit of 4 the fifth value throws. The exception leaves
    // through ReadEvents and ends the reading there.
    if (++n_ > max_) throw Error(kErrTooManyValues, fmt::format("json: more than {} values", max_));
  }
  uint64_t max_;
  uint64_t n_ = 0;
};

}  // namespace

boost::json::value Parse(std::string_view text, const ParseLimits& limits) {
  // Every value takes at least one byte, so a text no longer than the limit cannot pass it
  // and needs no counting pass: most bodies are parsed once.
  if (text.size() > limits.max_values) {
    ValueCounter counter(limits.max_values);
    // The same depth limit applies here, so a text nested too deeply is refused in this pass
    // already, as is one with a syntax error.
    ReadEvents(text, counter, limits.max_depth);
  }
  boost::json::parse_options opt;
  opt.max_depth = limits.max_depth;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  if (ec) throw Error("invalid JSON: " + ec.message());
  return v;
}

void WriteValue(Writer& w, const boost::json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteValue(w, e, sort_keys);
      w.EndArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      w.BeginObject();
      if (sort_keys) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        // Sorts pointers, so no member is copied. Keys compare bytewise ("Z" before "a") and are
        // unique within an object, so there are no ties whose order could vary.
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        for (auto* kv : members) {
          w.Key(kv->key());
          WriteValue(w, kv->value(), sort_keys);
        }
      } else {
        for (const auto& kv : obj) {
          w.Key(kv.key());
          WriteValue(w, kv.value(), sort_keys);
        }
      }
      w.EndObject();
      break;
    }
  }
}

std::string Encode(const boost::json::value& v, bool sort_keys) {
  Writer w;
  WriteValue(w, v, sort_keys);
  return w.Take();
}

}  // namespace tamrel::json
