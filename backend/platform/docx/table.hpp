#pragma once
// A small WordprocessingML table writer: a table described as plain data becomes one
// w:tbl element, ready to be placed into the body of a document whose prefix "w" is
// bound to the main namespace. No fonts, sizes or styles are set, so the cells take the
// formatting of the document around them.
#include <string>
#include <vector>

namespace tamrel::docx {

enum VMerge : int { VMergeNone = 0, VMergeRestart = 1, VMergeContinue = 2 };

struct Cell {
  std::string Text;  // a line feed starts a new paragraph inside the cell
  int ColSpan = 0;   // grid columns covered; below 1 counts as 1
  int VMerge = VMergeNone;
  bool Bold = false;
  bool Center = false;
  bool Shade = false;
};

struct Row {
  std::vector<Cell> Cells;
  bool Header = false;  // repeats at the top of every page the table spans
};

struct Table {
  std::vector<int> Widths;  // relative column weights; may be empty
  std::vector<Row> Rows;

  // The complete w:tbl element, without white space between elements.
  std::string XML() const;
};

// The table's grid width in twentieths of a point: an A4 page less two margins of 1800.
inline constexpr int kGridWidth = 8306;

// Grid column widths of a table (exposed for tests of the layout).
std::vector<int> ColumnWidths(const Table& t);

// Two decimals and thousands separators, rounded from the exact binary value with ties
// to even: 1048576.125 gives "1,048,576.12", -0.004 gives "-0.00".
std::string FormatAmount(double v);

}  // namespace tamrel::docx
