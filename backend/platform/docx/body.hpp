#pragma once
// The raw view of a document body that table injection works on: its top-level blocks
// with their exact byte ranges, and the text of a block as Word shows it.
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::docx::body {

struct Block {
  std::string tag;   // local name without prefix: "p", "tbl", "sectPr", "sdt", ...
  size_t start = 0;  // the "<" of the start tag
  size_t end = 0;    // just after the ">" of the end (or self-closing) tag
  std::string_view raw;
};

struct Body {
  std::vector<Block> blocks;
  size_t end = 0;  // where the body's end tag begins
};

// One pass over the raw tokens of `xml` (named `part` in errors). Throws Error
// "解析 <part> 失败: ..." for XML that is not well formed and "<part> 缺少 w:body" when
// no body element is opened and closed.
Body Scan(std::string_view xml, std::string_view part);

// The concatenated, entity-decoded contents of the block's w:t elements.
std::string Text(std::string_view raw);

// Entity references decoded: the five named ones and numeric ones; anything else kept.
std::string DecodeEntities(std::string_view s);

// The text with every Unicode white-space character removed.
std::string NormalizeHeading(std::string_view s);

// Whether normalised text opens with a Chinese numeral and "、" ("二、", "十一、").
bool IsNumbered(std::string_view normalized);

}  // namespace tamrel::docx::body
