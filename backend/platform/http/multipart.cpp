/*
 * Turns a multipart/form-data body into named values and files in one forward pass.
 * MultipartBoundary takes the boundary from the content type, and Reader then slides a window over
 * the body while ParseMultipart alternates between a part's header lines, its content and the text
 * after the delimiter. Limits on parts, header bytes and value bytes hold along the way, and file
 * parts share one memory budget. Bad input leaves by exception, so a caller never gets a
 * half-filled form.
 */
#include "platform/http/multipart.hpp"

#include <algorithm>

namespace tamrel::http {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Malformed(const std::string& why) {
  throw Error(kErrMultipartMalformed, "multipart: " + why);
}

// A header value with parameters: `type; a=b; c="d e"`. Parameter names are lower-cased;
// "name*=UTF-8''%xx" values are decoded and win over the plain form.
struct MediaType {
  std::string value;
  std::map<std::string, std::string> params;
};

// Pieces that cannot be used are dropped without an error. `semi` is an offset into the shortened
// `s`, so each path through the loop must find it again after cutting the front off.
MediaType ParseMediaType(std::string_view s) {
  MediaType mt;
  size_t semi = s.find(';');
  mt.value = Lower(Trim(s.substr(0, semi)));
  // Kept apart until the end, so that the extended form wins whichever of the two comes first in
  // the header.
  std::map<std::string, std::string> extended;
  while (semi != std::string_view::npos) {
    s.remove_prefix(semi + 1);
    s = Trim(s);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) {
      semi = s.find(';');
      continue;
    }
    std::string key = Lower(Trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    s = Trim(s);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // Only \" and \\ are escapes: clients send Windows paths with bare backslashes
        // ("c:\x.y\file"), which must survive so that the base name can be cut at them.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
        val.push_back(s[i]);
      }
      // `i` is at the closing quote, or at the end when the quote is never closed; min keeps the
      // cut inside the view. Searching for the semicolon only now keeps one inside the quotes, as
      // in "a;b", part of the value.
      s.remove_prefix(std::min(s.size(), i + 1));
      semi = s.find(';');
    } else {
      semi = s.find(';');
      val = std::string(Trim(s.substr(0, semi)));
    }
    if (!key.empty() && key.back() == '*') {
      // RFC 2231/5987: charset'language'percent-encoded
      key.pop_back();
      size_t q1 = val.find('\'');
      size_t q2 = q1 == std::string::npos ? std::string::npos : val.find('\'', q1 + 1);
      std::string decoded;
      // For UTF-8''a%20b the quotes are at 5 and 6 and the rest decodes to "a b". Without two
      // quotes, or with a bad escape, the extended form is dropped and a plain one still counts.
      if (q2 != std::string::npos && Unescape(std::string_view(val).substr(q2 + 1), false, &decoded)) {
        extended[key] = decoded;
      }
      continue;
    }
    // emplace keeps the first of repeated parameters.
    if (!key.empty()) mt.params.emplace(key, std::move(val));
  }
  for (auto& [k, v] : extended) mt.params[k] = v;
  return mt;
}

// Cuts at both slash kinds on any platform: "c:\x\a.txt" gives "a.txt". Trailing separators are
// removed first when nothing follows them, so "dir/" gives "dir", and a name made of separators
// alone gives "".
std::string BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(name);
  if (cut + 1 < name.size()) return std::string(name.substr(cut + 1));
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Sequential access to a body with a sliding window.
class Reader {
 public:
  explicit Reader(const Body& b) : body_(b) {}

  // Makes at least `n` bytes available from the current position if the body has them.
  bool Want(size_t n) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    return true;
  }
  bool Fill() {
    if (off_ >= body_.size()) return false;
    // The consumed front is erased only once it makes up half the buffer, which saves moving the
    // rest on each read. Erasing and resizing both invalidate earlier results of View, so callers
    // take a new one after Fill.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    size_t got = body_.ReadAt(off_, buf_.data() + old, kReadChunk);
    buf_.resize(old + got);
    off_ += got;
    return got > 0;
  }
  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  // `n` must not exceed what View shows, or the subtraction in Want would wrap around.
  void Skip(size_t n) { pos_ += n; }
  bool AtEnd() { return !Want(1); }

  // Reads one line ending in CRLF (returned without it); false at the end of the body.
  bool Line(std::string* out, size_t max) {
    for (;;) {
      std::string_view v = View();
      size_t eol = v.find("\r\n");
      if (eol != std::string_view::npos) {
        if (eol > max) Malformed("header line too long");
        *out = std::string(v.substr(0, eol));
        Skip(eol + 2);
        return true;
      }
      // Checked before more is read, so a body without any CRLF cannot pull itself whole into the
      // buffer.
      if (v.size() > max) Malformed("header line too long");
      if (!Fill()) return false;
    }
  }

 private:
  // Held by reference, so the body must outlive the reader. `off_` is where the next read from it
  // starts, while `pos_` is the current place within `buf_`.
  const Body& body_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t off_ = 0;
};

}  // namespace

std::string_view MultipartForm::Value(std::string_view field) const {
  auto it = values.find(field);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

const FormFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// The pointers lead into `files` and hold only while that vector is neither changed nor destroyed.
std::vector<const FormFile*> MultipartForm::Files(std::string_view field) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

std::string MultipartBoundary(std::string_view content_type) {
  MediaType mt = ParseMediaType(content_type);
  if (mt.value != "multipart/form-data") return "";
  auto it = mt.params.find("boundary");
  // A boundary beyond 70 bytes, the format's maximum, is treated like a missing one, and
  // ParseMultipart then throws kErrNotMultipart.
  if (it == mt.params.end() || it->second.empty() || it->second.size() > 70) return "";
  return it->second;
}

MultipartForm ParseMultipart(const Context& c, const MultipartLimits& limits) {
  // A body cut at the limit would otherwise fail later as malformed, which hides the real cause.
  if (c.body_too_large()) throw Error(kErrBodyTooLarge);
  return ParseMultipart(c.body(), c.Header("Content-Type"), limits);
}

MultipartForm ParseMultipart(const Body& body, std::string_view content_type,
                             const MultipartLimits& limits) {
  std::string boundary = MultipartBoundary(content_type);
  if (boundary.empty()) throw Error(kErrNotMultipart);
  const std::string dash = "--" + boundary;
  // The CRLF before a boundary belongs to the delimiter and not to the content: with boundary B,
  // "hi\r\n--B" yields "hi". The first boundary may have no CRLF before it, so the preamble loop
  // compares with `dash`.
  const std::string delim = "\r\n" + dash;

  MultipartForm form;
  Reader r(body);
  // The preamble: lines up to the first boundary line.
  std::string line;
  for (;;) {
    if (!r.Line(&line, limits.max_part_header_bytes)) Malformed("NextPart: EOF");
    std::string_view l = line;
    if (l.substr(0, dash.size()) == dash) {
      std::string_view rest = Trim(l.substr(dash.size()));
      if (rest == "--") return form;  // no parts at all
      if (rest.empty()) break;
    }
  }

  uint64_t memory_left = limits.max_memory;
  uint64_t value_bytes = 0;
  size_t parts = 0;
  for (;;) {
    if (++parts > limits.max_parts) Malformed("too many parts");
    // Part headers up to an empty line.
    Headers headers;
    size_t header_bytes = 0;
    for (;;) {
      if (!r.Line(&line, limits.max_part_header_bytes)) Malformed("unexpected end in part header");
      if (line.empty()) break;
      // Line bounds each line alone; this sum bounds the part's whole header.
      header_bytes += line.size();
      if (header_bytes > limits.max_part_header_bytes) Malformed("part header too large");
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) Malformed("malformed part header line");
      headers.Add(Trim(std::string_view(line).substr(0, colon)), Trim(std::string_view(line).substr(colon + 1)));
    }
    MediaType disp = ParseMediaType(headers.Get("Content-Disposition"));
    std::string name = disp.value == "form-data" ? disp.params["name"] : "";
    std::string filename;
    if (auto it = disp.params.find("filename"); it != disp.params.end() && !it->second.empty()) {
      filename = BaseName(it->second);
    }
    // A part whose filename is missing or empty, as browsers send for a file input left blank, is
    // stored as a plain value.
    bool is_file = !filename.empty();

    // The content, up to CRLF "--" boundary.
    Body data;
    std::string value;
    uint64_t limit = memory_left;
    auto take = [&](std::string_view bytes) {
      if (name.empty()) return;  // a part without a form name is skipped
      if (is_file) {
        data.Append(bytes.data(), bytes.size(), limit);
      } else {
        // Counts across all value parts of the form, and is checked before the append so that no
        // value grows past the limit.
        value_bytes += bytes.size();
        if (value_bytes > limits.max_value_bytes) Malformed("message too large");
        value.append(bytes);
      }
    };
    for (;;) {
      std::string_view v = r.View();
      size_t at = v.find(delim);
      if (at != std::string_view::npos) {
        take(v.substr(0, at));
        r.Skip(at + delim.size());
        break;
      }
      // Everything but a possible start of the delimiter can go.
      if (v.size() > delim.size()) {
        // The last delim.size() bytes stay in the window because a delimiter may be split between
        // two reads. With a 5-byte delimiter and 65536 bytes in view, 65531 are taken and 5 wait
        // for the next Fill.
        size_t safe = v.size() - delim.size();
        take(v.substr(0, safe));
        r.Skip(safe);
      }
      if (!r.Fill()) Malformed("unexpected end of part");
    }
    if (!name.empty()) {
      if (is_file) {
        // Only file data still in memory is charged: a budget of 100 is 60 after a 40-byte file.
        // min stops the unsigned budget from wrapping below zero.
        if (!data.spooled()) memory_left -= std::min<uint64_t>(memory_left, data.size());
        FormFile f;
        f.field = name;
        f.filename = std::move(filename);
        // Must come before the headers are moved away on the next line.
        f.content_type = std::string(headers.Get("Content-Type"));
        f.headers = std::move(headers);
        f.data = std::move(data);
        form.files.push_back(std::move(f));
      } else {
        form.values.emplace(name, std::move(value));
      }
    }
    // After the delimiter: "--" ends the body; else optional blanks and CRLF.
    if (!r.Want(2)) Malformed("unexpected end after boundary");
    // Whatever follows the closing boundary is ignored.
    if (r.View().substr(0, 2) == "--") return form;
    // Other text after the boundary is an error here, while in the preamble such a line is
    // skipped.
    if (!r.Line(&line, limits.max_part_header_bytes) || !Trim(line).empty()) {
      Malformed("bad boundary line");
    }
  }
}

}  // namespace tamrel::http
