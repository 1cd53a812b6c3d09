#pragma once
// Puts generated tables into a .docx document under its headings. The main part is
// edited as text at byte offsets found by one pass over its raw tokens, so everything
// outside the touched tables keeps its exact bytes, and the archive is written again
// with every other entry's content, order, method, time and mode.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/docx/table.hpp"

namespace tamrel::docx {

struct Section {
  std::string Heading;  // e.g. "一、项目信息表"; matched as a prefix, ignoring white space
  std::optional<docx::Table> Table;
};

struct Plan {
  std::vector<Section> Sections;

  // True unless some section has a non-blank heading and a table with rows.
  bool Empty() const;
};

// For each section, replaces the first table under its heading (up to the next numbered
// heading such as "八、") with the section's table and removes the others there, or
// inserts the table at the end of that region when it has none. A heading that is not
// found changes nothing. Returns the input unchanged when nothing is to be done.
//
// Errors (Chinese, shown to users after the caller's prefix): "打开 docx 失败: ..."
// (with "文件已加密（设有打开密码），请取消密码后重新保存" for a document saved with a
// password), "docx 缺少 word/document.xml", "docx 文件解压后过大: 条目[...]超过 256 MiB",
// "docx 条目[...]的压缩方式 N 不受支持", "解析 word/document.xml 失败: ..." (with
// "实体展开超过上限" or "元素嵌套超过 4096 层" for a part past the parser's bounds),
// "word/document.xml 缺少 w:body".
std::string Apply(std::string_view docx, const Plan& plan);

}  // namespace tamrel::docx
