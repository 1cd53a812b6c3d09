/*
 * Finds the byte ranges of a document body's direct children and reads heading text out of them.
 * Scan lets expat judge the markup first, then walks the raw bytes itself, because edits need
 * offsets into the original text. A block's raw slice can go to Text, which decodes entities, and
 * NormalizeHeading then prepares the result for IsNumbered. The slices are views into the string
 * given to Scan, so that string must outlive them unchanged.
 */
#include "platform/docx/body.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "platform/base/error.hpp"
#include "platform/docx/utf8.hpp"
#include "platform/xml/refusal.hpp"
#include "platform/xml/xml.hpp"

namespace tamrel::docx::body {

namespace {

// Word nests tables in tables; expat's depth bound only guards against abuse.
constexpr size_t kMaxDepth = 4096;

constexpr std::string_view kNotXml = "内容不是有效的 XML，文件可能已损坏";

[[noreturn]] void Malformed(std::string_view part, std::string_view what) {
  throw Error(fmt::format("解析 {} 失败: {}", part, what));
}

std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Offset just past the end of `close` found from `from`, or failure.
size_t SkipPast(std::string_view xml, size_t from, std::string_view close, std::string_view part) {
  size_t k = xml.find(close, from);
  if (k == std::string_view::npos) Malformed(part, kNotXml);
  return k + close.size();
}

// Offset just past the ">" closing the tag that starts at `from`, quotes respected.
size_t TagEnd(std::string_view xml, size_t from, std::string_view part) {
  // An attribute value may hold a bare ">", so one between quotes does not count: with b="x>y" in
  // the tag, the tag ends at the second ">".
  char quote = 0;
  for (size_t i = from; i < xml.size(); ++i) {
    char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  Malformed(part, kNotXml);
}

// A numeric reference body ("#65", "#x41") as a code point that fits 32 signed bits.
bool ParseNumeric(std::string_view ref, int64_t& value) {
  // At least two characters are needed, so that digits[0] below exists.
  if (ref.size() < 2 || ref[0] != '#') return false;
  int base = 10;
  std::string_view digits = ref.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 12) return false;
  int64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // The limit is tested after each digit, so v is at most INT32_MAX before the multiplication
    // and cannot overflow 64 bits. For "#x41" v goes 4, then 4 * 16 + 1 = 65.
    v = v * base + d;
    if (v > INT32_MAX) return false;
  }
  value = v;
  return true;
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

Body Scan(std::string_view xml, std::string_view part) {
  // Well-formedness is expat's to judge; the pass below only records offsets.
  try {
    struct Ignore : xml::Handler {
    } ignore;
    // Running this first lets the offset pass rely on balanced tags: it counts depth and does not
    // compare the names of start and end tags.
    xml::Parse(xml, ignore, kMaxDepth);
  } catch (const Error& e) {
    if (auto refusal = xml::BoundRefusal(e, kMaxDepth, xml::kNoMarkupBound)) Malformed(part, *refusal);
    // expat's words (line, column, what it met) mean nothing to a user, who never sees
    // the markup.
    if (errors::Is(e, xml::kErrSyntax)) Malformed(part, kNotXml);
    Malformed(part, e.message());
  }
  Body body;
  bool in_body = false, closed = false;
  long depth = 0, body_depth = -1;
  Block open;
  for (size_t i = 0; i < xml.size() && !closed;) {
    if (xml[i] != '<') {
      size_t k = xml.find('<', i);
      i = k == std::string_view::npos ? xml.size() : k;
      continue;
    }
    size_t at = i;
    std::string_view rest = xml.substr(i);
    // These constructs may contain text that looks like a tag, so they are skipped whole and leave
    // depth alone. The two longer "<!" openings must be tested before the plain one.
    if (rest.starts_with("<?")) {
      i = SkipPast(xml, i, "?>", part);
    } else if (rest.starts_with("<!--")) {
      i = SkipPast(xml, i, "-->", part);
    } else if (rest.starts_with("<![CDATA[")) {
      i = SkipPast(xml, i, "]]>", part);
    } else if (rest.starts_with("<!")) {
      i = TagEnd(xml, i, part);
    } else {
      bool end_tag = rest.starts_with("</");
      size_t name_from = i + (end_tag ? 2 : 1);
      size_t name_to = name_from;
      while (name_to < xml.size() && !IsXmlSpace(xml[name_to]) && xml[name_to] != '>' &&
             xml[name_to] != '/') {
        ++name_to;
      }
      std::string_view local = LocalName(xml.substr(name_from, name_to - name_from));
      i = TagEnd(xml, name_to, part);
      // i is already past the ">", so i - 2 is the character just before it.
      bool self_closing = !end_tag && xml[i - 2] == '/';
      auto start = [&] {
        // Depth counts the element itself: with the document element at 1 and the body at 2, a
        // body child is at 3 and opens a block, while a run at 4 just moves the counter.
        ++depth;
        if (!in_body && local == "body") {
          in_body = true;
          body_depth = depth;
        } else if (in_body && depth == body_depth + 1) {
          open = Block{std::string(local), at, 0, {}};
        }
      };
      auto finish = [&](size_t tag_from) {
        // The checks come before the decrement, so that start and finish see the same depth for
        // one element. A self-closing tag runs both in turn and still yields a complete block.
        if (in_body && depth == body_depth + 1) {
          open.end = i;
          open.raw = xml.substr(open.start, open.end - open.start);
          body.blocks.push_back(std::move(open));
          open = Block{};
        } else if (in_body && depth == body_depth) {
          body.end = tag_from;
          closed = true;
        }
        --depth;
      };
      if (end_tag) {
        finish(at);
      } else {
        start();
        if (self_closing) finish(at);
      }
    }
  }
  // Tags are known to balance here, so this means that no body element was met.
  if (!closed) throw Error(fmt::format("{} 缺少 w:body", part));
  return body;
}

std::string DecodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A semicolon more than 12 bytes away does not end a reference; the "&" is copied alone and
    // scanning goes on right after it. "&#2147483648;" just fits, but ParseNumeric refuses the
    // value and the reference is kept as written.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      ++i;
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    int64_t cp = 0;
    if (ref == "amp")
      out += '&';
    else if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ParseNumeric(ref, cp))
      utf8::Append(static_cast<uint32_t>(cp), out);
    else
      out += s.substr(i, semi + 1 - i);
    i = semi + 1;
  }
  return out;
}

std::string Text(std::string_view raw) {
  std::string out;
  for (size_t i = raw.find("<w:t"); i != std::string_view::npos; i = raw.find("<w:t", i + 1)) {
    size_t after = i + 4;
    // The search also hits longer names such as w:tab, so the next character must end the name.
    if (after >= raw.size() || !(raw[after] == '>' || IsXmlSpace(raw[after]))) continue;
    size_t gt = raw.find('>', after);
    if (gt == std::string_view::npos) break;
    if (raw[gt - 1] == '/') continue;  // <w:t .../> holds no text
    size_t close = raw.find("</w:t>", gt + 1);
    if (close == std::string_view::npos) break;
    out += DecodeEntities(raw.substr(gt + 1, close - gt - 1));
    // Resumes at the end tag, which the search cannot match because of its slash.
    i = close;
  }
  return out;
}

std::string NormalizeHeading(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = 0;
    size_t n = utf8::Decode(s, i, c);
    bool space = n != 0 && IsUnicodeSpace(c);
    if (n == 0) n = 1;  // a stray byte is kept as it is
    if (!space) out += s.substr(i, n);
    i += n;
  }
  return out;
}

bool IsNumbered(std::string_view s) {
  static constexpr std::string_view kNumerals[] = {"一", "二", "三", "四", "五", "六",
                                                   "七", "八", "九", "十", "百"};
  size_t count = 0;
  // Numerals are stripped without checking that they form a sensible number: "十一、" loses two and
  // leaves the mark. A mark with no numeral before it fails on count.
  for (;;) {
    bool found = false;
    for (std::string_view n : kNumerals) {
      if (s.starts_with(n)) {
        s.remove_prefix(n.size());
        found = true;
        ++count;
        break;
      }
    }
    if (!found) break;
  }
  return count > 0 && s.starts_with("、");
}

}  // namespace tamrel::docx::body
