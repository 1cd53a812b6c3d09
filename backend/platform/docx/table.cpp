/*
 * Builds the markup of a table in one string that every helper appends to. Table::XML writes the
 * table properties and the grid, then hands each row to RowXML, which places its cells on the
 * grid; CellXML splits the text into paragraphs and ParagraphXML escapes it. The column widths are
 * computed once and passed down, so the grid and the cells are sized from the same numbers.
 * FormatAmount stands apart and formats a number as text.
 */
#include "platform/docx/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/docx/utf8.hpp"

namespace tamrel::docx {

namespace {

int Span(const Cell& c) { return std::max(1, c.ColSpan); }

// Weights, when given, fix the column count even if a row covers more. Otherwise the widest row
// decides: spans 1, 2 and 1 give 4. The count starts at 1, so the grid is never empty.
int GridColumns(const Table& t) {
  if (!t.Widths.empty()) return static_cast<int>(t.Widths.size());
  int n = 1;
  for (const Row& r : t.Rows) {
    int covered = 0;
    for (const Cell& c : r.Cells) covered += Span(c);
    n = std::max(n, covered);
  }
  return n;
}

// Drops what XML cannot hold, turns broken UTF-8 into U+FFFD, then escapes.
void EscapeText(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::Decode(s, i, cp);
    // Only one byte is skipped after a bad one, so decoding resumes at the next byte and each
    // undecodable byte gives its own replacement character.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    i += n;
    // The continue statements belong to the outer loop: an escaped character never reaches the
    // append at the end.
    switch (cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      // An XML parser turns a literal carriage return into a line feed; the character reference
      // preserves it.
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    // Tab, line feed and carriage return were handled above, so what is left below 0x20 has no
    // place in XML 1.0. Surrogates need no test because Decode refuses them.
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) continue;
    out += seq;
  }
}

// The schema fixes the order of the children of w:pPr: spacing, jc, rPr. That rPr formats the
// paragraph mark, so bold is written again for the run. Empty text gives a paragraph without a
// run.
void ParagraphXML(std::string_view text, bool bold, bool center, std::string& out) {
  out += "<w:p><w:pPr><w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>";
  if (center) out += "<w:jc w:val=\"center\"/>";
  if (bold) out += "<w:rPr><w:b/><w:bCs/></w:rPr>";
  out += "</w:pPr>";
  if (!text.empty()) {
    out += "<w:r>";
    if (bold) out += "<w:rPr><w:b/><w:bCs/></w:rPr>";
    out += "<w:t xml:space=\"preserve\">";
    EscapeText(text, out);
    out += "</w:t></w:r>";
  }
  out += "</w:p>";
}

// The children of w:tcPr also have a fixed order: tcW, gridSpan, vMerge, shd, vAlign. A new
// property must go in at its schema position.
void CellXML(const Cell& c, int width, int span, std::string& out) {
  out += fmt::format("<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/>", width);
  if (span > 1) out += fmt::format("<w:gridSpan w:val=\"{}\"/>", span);
  if (c.VMerge == VMergeRestart) {
    out += "<w:vMerge w:val=\"restart\"/>";
  } else if (c.VMerge == VMergeContinue) {
    out += "<w:vMerge/>";
  }
  if (c.Shade) out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F5F5F5\"/>";
  out += "<w:vAlign w:val=\"center\"/></w:tcPr>";
  std::string_view text = c.Text;
  // Runs at least once, since a cell must hold a paragraph even when its text is empty. A trailing
  // line feed adds an empty last paragraph.
  for (;;) {
    size_t nl = text.find('\n');
    ParagraphXML(text.substr(0, nl), c.Bold, c.Center, out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  out += "</w:tc>";
}

void RowXML(const Row& r, const std::vector<int>& grid, std::string& out) {
  out += "<w:tr><w:trPr><w:cantSplit/>";
  if (r.Header) out += "<w:tblHeader/>";
  out += "</w:trPr>";
  size_t pos = 0;
  for (const Cell& c : r.Cells) {
    int span = Span(c);
    int width = 0;
    // The second bound stops a span at the grid's end: with three columns of 2768, a span of 5
    // starting at column 1 gets 5536.
    for (size_t k = pos; k < pos + span && k < grid.size(); ++k) width += grid[k];
    CellXML(c, width, span, out);
    pos += span;
  }
  // Completes a short row with empty cells so that it covers the whole grid; does nothing when the
  // cells already reach or pass the end.
  for (; pos < grid.size(); ++pos) CellXML(Cell{}, grid[pos], 1, out);
  out += "</w:tr>";
}

}  // namespace

std::vector<int> ColumnWidths(const Table& t) {
  size_t n = static_cast<size_t>(GridColumns(t));
  std::vector<int64_t> w(n, 1);
  // Without weights the sizes differ, as n is at least 1, and every column keeps the weight 1.
  if (t.Widths.size() == n) w.assign(t.Widths.begin(), t.Widths.end());
  int64_t sum = 0;
  for (auto& x : w) {
    x = std::max<int64_t>(0, x);
    sum += x;
  }
  // Avoids a division by zero when no weight is positive; the columns then share equally.
  if (sum <= 0) {
    std::fill(w.begin(), w.end(), 1);
    sum = static_cast<int64_t>(n);
  }
  std::vector<int> out;
  out.reserve(n);
  // The division cuts off fractions, so the widths may add up to less than kGridWidth: three equal
  // weights give 2768 each, 8304 together. The 64-bit product cannot overflow for weights that
  // came from int.
  for (int64_t x : w) out.push_back(static_cast<int>(x * kGridWidth / sum));
  return out;
}

std::string Table::XML() const {
  std::string out;
  out +=
      "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:jc w:val=\"center\"/><w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    out += fmt::format("<w:{} w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>", side);
  }
  out += "</w:tblBorders><w:tblLayout w:type=\"fixed\"/><w:tblCellMar>";
  for (const char* side : {"top", "left", "bottom", "right"}) {
    // The first letter is enough to tell top and bottom from left and right.
    bool vertical = side[0] == 't' || side[0] == 'b';
    out += fmt::format("<w:{} w:w=\"{}\" w:type=\"dxa\"/>", side, vertical ? 30 : 108);
  }
  out += "</w:tblCellMar></w:tblPr><w:tblGrid>";
  std::vector<int> grid = ColumnWidths(*this);
  for (int w : grid) out += fmt::format("<w:gridCol w:w=\"{}\"/>", w);
  out += "</w:tblGrid>";
  for (const Row& r : Rows) RowXML(r, grid, out);
  out += "</w:tbl>";
  return out;
}

std::string FormatAmount(double v) {
  // Room for the largest double: 309 digits, a sign, the point, two decimals and the terminator.
  char buf[400];
  // printf rounds from the exact binary value, an exact tie to the even digit.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  // These texts have no point, so the substr(dot) at the end would throw for them.
  if (!std::isfinite(v)) return s;  // "inf", "-inf", "nan", as Python writes them
  // The sign is taken off so that it does not count as a digit when grouping.
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  size_t dot = s.find('.');
  std::string digits = s.substr(0, dot);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    size_t after = digits.size() - i;
    // A comma goes before a digit when the number of digits from it to the end is a multiple of
    // three: in 1048576 that is at i = 1 (six left) and i = 4 (three left). The test i > 0
    // prevents a leading comma in 100000.
    if (i > 0 && after % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return (negative ? "-" : "") + grouped + s.substr(dot);
}

}  // namespace tamrel::docx
