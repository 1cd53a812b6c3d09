/*
 * Pins the naming rule for exported PDFs in one table of source and wanted names, with no database
 * or document server behind it.
 */
#include "internal/usecase/projectdocumentexport/projectdocumentexport.hpp"

#include <gtest/gtest.h>

namespace tamrel::projectdocumentexport {
namespace {

TEST(ExportedPDFName, ReplacesOrAppendsTheExtension) {
  struct Case {
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"P-001-项目立项书.docx", "P-001-项目立项书.pdf"},
      {"  报告.DOCX ", "报告.pdf"},
      {"结题.PDF", "结题.PDF"},
      {"结题.Pdf", "结题.Pdf"},
      {"无扩展名", "无扩展名.pdf"},
      {"", "在线文档.pdf"},
      {"   ", "在线文档.pdf"},
      {"v1.2/说明", "v1.2/说明.pdf"},     // the only dot lies before a "/"
      {"v1.2\\说明", "v1.2\\说明.pdf"},   // ... or a "\"
      {"a.b.docx", "a.b.pdf"},
      {"末尾点.", "末尾点.pdf"},
  };
  // The source is printed on failure because all cases share this assertion; EXPECT lets the
  // remaining cases run.
  for (const Case& c : cases) EXPECT_EQ(exportedPDFName(c.source), c.want) << c.source;
}

}  // namespace
}  // namespace tamrel::projectdocumentexport
