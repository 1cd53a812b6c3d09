/*
 * Checks the naming and path helpers of project documents by calling them directly with fixed
 * inputs, without a handler, storage or database. Refusals are compared by the exact text of the
 * exception, so changing a message breaks these tests just as changing a result does.
 */
#include "internal/handler/project_document_handler.hpp"

#include <gtest/gtest.h>

namespace tamrel::handler {
namespace {

// The text of what `fn` throws; "" when it throws nothing.
template <typename F>
std::string Refusal(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ProjectDocumentNames, Extension) {
  struct Case {
    const char* name;
    const char* file_url;
    const char* want;
  };
  // A dot counts only after the last "/" or "\". In the "v1.2\说明" case the name therefore has no
  // extension, the address is tried next, and the dot of its folder "a.b" is passed over too.
  const Case cases[] = {
      {"报告.DOCX", "", ".docx"},
      {" 报告.docx ", "/uploads/x.pdf", ".docx"},  // the name decides when it has one
      {"报告", "/uploads/x.DOCX?v=2#p", ".docx"},
      {"", "  /uploads/x.doc#a.docx ", ".doc"},
      {"v1.2/说明", "", ""},
      {"v1.2\\说明", "/uploads/a.b/c", ""},
      {"a.tar.gz", "", ".gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(projectDocExt(c.name, c.file_url), c.want) << c.name;
}

TEST(ProjectDocumentNames, EditorTitleAndDefaultName) {
  EXPECT_EQ(onlyOfficeTitle(" P-1-项目立项书 "), "P-1-项目立项书.docx");
  EXPECT_EQ(onlyOfficeTitle("纪要.docx"), "纪要.docx");
  EXPECT_EQ(onlyOfficeTitle("报告.PDF"), "报告.PDF");
  EXPECT_EQ(onlyOfficeTitle(""), "在线文档.docx");
  EXPECT_EQ(onlyOfficeTitle("v1.2/说明"), "v1.2/说明.docx");

  EXPECT_EQ(buildDefaultOnlineDocName(" P-1 ", " 项目立项书 "), "P-1-项目立项书");
  EXPECT_EQ(buildDefaultOnlineDocName("P-1", "  "), "P-1-在线文档");
  EXPECT_EQ(buildDefaultOnlineDocName("", "会议纪要"), "会议纪要");
  EXPECT_EQ(buildDefaultOnlineDocName(" ", ""), "在线文档");
}

// The stored upload behind an address never lies outside the uploads folder.
TEST(ProjectDocumentNames, UploadLocalPath) {
  EXPECT_EQ(uploadLocalPath(" /uploads/ab-12.docx?x=1#y "), "./data/uploads/ab-12.docx");
  EXPECT_EQ(uploadLocalPath("C:\\dir\\a.docx"), "./data/uploads/a.docx");
  EXPECT_EQ(uploadLocalPath("a.docx"), "./data/uploads/a.docx");
  // Cutting at "?" leaves only blanks, so this counts as a missing address, not an illegal one.
  EXPECT_EQ(Refusal([] { uploadLocalPath("  ?x=1"); }), "缺少上传文件地址");
  // "/uploads/" is not an empty address but its last segment is, so it gets the second message.
  for (const char* bad : {"/uploads/..", "/uploads/.", "/uploads/a..docx", "/uploads/", "../.."}) {
    EXPECT_EQ(Refusal([&] { uploadLocalPath(bad); }), "上传文件地址不合法") << bad;
  }
}

}  // namespace
}  // namespace tamrel::handler
