/*
 * Converts between the stored JSON text of a mapping and a list of subjects. Reading is lenient
 * and drops what it cannot use, while writing has one fixed form, so reading and writing back
 * normalises a text: ["A/B"] becomes [{"code":"","path":"A/B"}].
 */
#include "internal/model/mapped_subject.hpp"

#include <boost/json.hpp>

#include "platform/json/writer.hpp"

namespace tamrel::model {

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  // For " 6601 " b is 1 and e is 4, so four characters are kept.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<MappedSubject> UnmarshalMappedSubjects(std::string_view text) {
  std::vector<MappedSubject> out;
  if (Trim(text).empty()) return out;
  boost::system::error_code ec;
  // The error code overload reports malformed text through ec instead of throwing.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& el : v.as_array()) {
    MappedSubject s;
    if (el.is_object()) {
      const auto& o = el.as_object();
      const auto* code = o.if_contains("code");
      const auto* path = o.if_contains("path");
      // An object whose members are not texts does not read as a subject.
      if ((code && !code->is_string() && !code->is_null()) ||
          (path && !path->is_string() && !path->is_null())) {
        continue;
      }
      // A missing or null member leaves its field empty, so one usable member is enough to keep
      // the element.
      if (code && code->is_string()) s.code = Trim(code->get_string());
      if (path && path->is_string()) s.path = Trim(path->get_string());
    } else if (el.is_string()) {
      s.path = Trim(el.get_string());
    } else {
      continue;
    }
    if (s.code.empty() && s.path.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string MarshalMappedSubjects(const std::vector<MappedSubject>& subjects) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : subjects) {
    w.BeginObject().Member("code", s.code).Member("path", s.path).EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace tamrel::model
