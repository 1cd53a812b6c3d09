/*
 * Sends real requests to the code-rule routes and checks the replies together with what is left in
 * the database. The fixture wires CodeRuleCrud, the handler and the routes, then adds two
 * companies and four users who differ in module key and company. The three tests cover creation,
 * then reading, updating, listing and deleting, then the workbook import. Many checks compare
 * whole reply bodies, so a change to a message text or to the member order breaks them.
 */
#include "internal/handler/code_rule_handler.hpp"

#include <gtest/gtest.h>

#include "internal/handler/gated_testing.hpp"
#include "internal/model/code_rule.hpp"
#include "internal/usecase/ucbase/xlsx_testing.hpp"

namespace tamrel::handler {
namespace {

namespace bj = boost::json;
using model::CodeRule;

// The reply for a body that fails binding, which carries no hint of the member at fault; refusals
// by a business rule share code 10001 but have their own message.
constexpr std::string_view kParams = R"({"code":10001,"data":{},"message":"参数错误"})";
constexpr std::string_view kForbidden = R"({"code":10003,"data":{},"message":"无访问权限"})";

class CodeRuleHandlerTest : public testing::GatedRoutesTest {
 protected:
  // The base set-up has to run first, since db_, auth_ and the route group are used right after
  // it. The users cover the access cases: admin_ and rival_ hold the key in different companies,
  // loner_ holds the key without a company, and clerk_ has a company but another key.
  void SetUp() override {
    GatedRoutesTest::SetUp();
    rules_ = std::make_unique<coderulecrud::CodeRuleCrud>(*db_);
    handler_ = std::make_unique<CodeRuleHandler>(*rules_, *auth_);
    RegisterCodeRuleRoutes(Gated(), *handler_);
    org_ = AddOrg("甲公司");
    other_ = AddOrg("乙公司");
    admin_ = AddUser({"master_data_code_rules"}, {org_});
    rival_ = AddUser({"master_data_code_rules"}, {other_});
    loner_ = AddUser({"master_data_code_rules"}, {});
    clerk_ = AddUser({"system_config"}, {org_});
  }

  // Paths are given without the "/api/v1" prefix, and a request without a user is sent as admin_.
  http::testing::Result Req(const std::string& method, const std::string& path,
                            const std::string& body = "", std::optional<uint64_t> user = {}) {
    return Do({.method = method,
               .target = "/api/v1" + path,
               .user = user.value_or(admin_),
               .body = body});
  }

  // Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. The id
  // it returns is the one from the reply, so callers don't assume any numbering.
  uint64_t CreateRule(const std::string& body, uint64_t user) {
    auto res = Req("POST", "/code-rules", body, user);
    EXPECT_EQ(res.status, 200) << res.body;
    return Envelope(res)["data"].at("id").as_int64();
  }

  // The handler keeps a reference to *rules_, so rules_ is declared first and is destroyed after
  // handler_.
  std::unique_ptr<coderulecrud::CodeRuleCrud> rules_;
  std::unique_ptr<CodeRuleHandler> handler_;
  uint64_t org_ = 0, other_ = 0, admin_ = 0, rival_ = 0, loner_ = 0, clerk_ = 0;
};

TEST_F(CodeRuleHandlerTest, CreateBindsValidatesAndAnswersTheStoredRule) {
  auto res = Req("POST", "/code-rules",
                 R"({"biz_type":"project","prefix":" PRJ ","date_format":"","gen_mode":"seq",)"
                 R"("serial_length":3,"reset_cycle":"","enabled":true,"remark":"项目"})");
  ASSERT_EQ(res.status, 200) << res.body;
  bj::object rule = Envelope(res)["data"].as_object();
  EXPECT_EQ(rule["org_id"], org_);
  // The prefix sent as " PRJ " is stored trimmed. The empty date_format and reset_cycle come back
  // as "YYYY" and "year", and the separator, which was not sent at all, as "-".
  EXPECT_EQ(rule["prefix"], "PRJ");
  EXPECT_EQ(rule["date_format"], "YYYY");
  EXPECT_EQ(rule["serial_length"], 3);
  EXPECT_EQ(rule["reset_cycle"], "year");
  EXPECT_EQ(rule["separator"], "-");
  EXPECT_EQ(rule["current_seq"], 0);
  EXPECT_EQ(rule["enabled"], true);

  // A case without a user runs as admin_. The first six fail binding: biz_type missing or empty,
  // "Seq" in the wrong case, a length given as text or as 3.5, and a body that is a list. The
  // others bind but break a rule: a second "project" rule, a length of 9 outside 2 to 8, an
  // unknown type, no company, and no module key.
  struct Case {
    std::string body;
    std::optional<uint64_t> user;
    std::string reply;
  } cases[] = {
      {R"({"prefix":"P","gen_mode":"seq","serial_length":3})", {}, std::string(kParams)},
      {R"({"biz_type":"","prefix":"P","gen_mode":"seq","serial_length":3})",
       {},
       std::string(kParams)},
      {R"({"biz_type":"project","prefix":"P","gen_mode":"Seq","serial_length":3})",
       {},
       std::string(kParams)},
      {R"({"biz_type":"project","prefix":"P","gen_mode":"seq","serial_length":"3"})",
       {},
       std::string(kParams)},
      {R"({"biz_type":"project","prefix":"P","gen_mode":"seq","serial_length":3.5})",
       {},
       std::string(kParams)},
      {"[]", {}, std::string(kParams)},
      {R"({"biz_type":"project","prefix":"P","gen_mode":"seq","serial_length":3})",
       {},
       R"({"code":10001,"data":{},"message":"项目编码已存在编码规则，不能重复配置"})"},
      {R"({"biz_type":"inspection_doc","prefix":"JC","gen_mode":"seq","serial_length":9})",
       {},
       R"({"code":10001,"data":{},"message":"流水号长度需在 2 到 8 之间"})"},
      {R"({"biz_type":"inspection","prefix":"JC","gen_mode":"seq","serial_length":2})",
       {},
       R"({"code":10001,"data":{},"message":"不支持的业务类型"})"},
      {R"({"biz_type":"inspection_doc","prefix":"JC","gen_mode":"seq","serial_length":2})", loner_,
       R"({"code":10001,"data":{},"message":"未找到当前公司，无法维护编码规则"})"},
      {R"({"biz_type":"inspection_doc","prefix":"JC","gen_mode":"seq","serial_length":2})", clerk_,
       std::string(kForbidden)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Req("POST", "/code-rules", c.body, c.user).body, c.reply) << c.body;
  }
  // The count of 1 is the rule created at the start, so none of the refused bodies left a row
  // behind.
  EXPECT_EQ(orm::From<CodeRule>(ctx_, *db_).Count(), 1);
  // The same type in another organisation is its own rule.
  CreateRule(R"({"biz_type":"project","prefix":"P","gen_mode":"random"})", rival_);
}

TEST_F(CodeRuleHandlerTest, ReadUpdateDeleteAndListWithinTheCurrentOrganisation) {
  uint64_t prj = CreateRule(R"({"biz_type":"project","prefix":"PRJ","gen_mode":"seq",)"
                            R"("serial_length":5})",
                            admin_);
  uint64_t jc = CreateRule(R"({"biz_type":"inspection_doc","prefix":"JC","gen_mode":"seq",)"
                           R"("serial_length":2,"remark":"工艺"})",
                           admin_);
  uint64_t theirs = CreateRule(R"({"biz_type":"project","prefix":"X","gen_mode":"seq",)"
                               R"("serial_length":3})",
                               rival_);
  const std::string id = std::to_string(prj);

  // Another company's rule and an id that is no number get the same reply, so a reader can't tell
  // that the foreign rule exists. Reads and writes word their 10004 differently, hence the two
  // constants.
  EXPECT_EQ(Envelope(Req("GET", "/code-rules/" + id))["data"].at("prefix"), "PRJ");
  const std::string not_found = R"({"code":10004,"data":{},"message":"record not found"})";
  // A write to a rule that is not the organisation's.
  const std::string not_found_here = R"({"code":10004,"data":{},"message":"资源不存在"})";
  EXPECT_EQ(Req("GET", "/code-rules/" + std::to_string(theirs)).body, not_found);
  EXPECT_EQ(Req("GET", "/code-rules/abc").body, not_found);
  EXPECT_EQ(Req("GET", "/code-rules/" + id, "", clerk_).body, kForbidden);

  auto res = Req("PUT", "/code-rules/" + id,
                 R"({"biz_type":"project","prefix":"XM","gen_mode":"random","enabled":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The body leaves out serial_length, and the rule now has 4, not the 5 it was created with: an
  // update does not keep the old value of an omitted length.
  EXPECT_EQ(Envelope(res)["data"].at("serial_length"), 4);
  EXPECT_EQ(Req("PUT", "/code-rules/" + std::to_string(theirs),
                R"({"biz_type":"project","prefix":"XM","gen_mode":"seq","serial_length":3})")
                .body,
            not_found_here);
  EXPECT_EQ(Req("PUT", "/code-rules/" + id, R"({"biz_type":"project"})").body, kParams);

  // Sorting by an alias column with the id as tie-break, and the label in the keyword.
  bj::object list =
      Envelope(Req("GET", "/code-rules?sort_field=serial_length&sort_order=descend"))["data"]
          .as_object();
  // The rival's rule is not counted. After the update prj has length 4 and jc has 2, so descending
  // order puts prj first.
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["items"].at(0).at("id"), prj);
  list =
      Envelope(Req("GET", "/code-rules?keyword=%E6%A3%80%E6%B5%8B"))["data"].as_object();  // 检测
  // Neither the prefix "JC" nor the remark "工艺" contains the keyword, so this hit can only come
  // from the label of the business type.
  ASSERT_EQ(list["items"].as_array().size(), 1u);
  EXPECT_EQ(list["items"].at(0).at("id"), jc);
  list = Envelope(Req("GET", "/code-rules?biz_type=project&page_size=1"))["data"].as_object();
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["items"].at(0).at("id"), prj);
  // Without a company the list is empty and still a success, while create and delete refuse the
  // same user with a message.
  EXPECT_EQ(Req("GET", "/code-rules", "", loner_).body,
            R"({"code":0,"data":{"items":[],"total":0},"message":""})");

  const std::string deleted = R"({"code":0,"data":{"deleted":true},"message":""})";
  EXPECT_EQ(Req("DELETE", "/code-rules/" + std::to_string(theirs)).body, not_found_here);
  EXPECT_EQ(Req("DELETE", "/code-rules/" + std::to_string(jc)).body, deleted);
  // The rule jc is already gone here, yet the reply speaks of the missing company: the company is
  // checked before the rule is looked up.
  EXPECT_EQ(Req("DELETE", "/code-rules/" + std::to_string(jc), "", loner_).body,
            R"({"code":10001,"data":{},"message":"未找到当前公司，无法删除编码规则"})");
  // What remains also proves that the refused delete of the rival's rule removed nothing.
  EXPECT_EQ(orm::From<CodeRule>(ctx_, *db_).Order("id").Pluck<uint64_t>("id"),
            (std::vector<uint64_t>{prj, theirs}));
}

TEST_F(CodeRuleHandlerTest, ImportFromAnUploadedWorkbook) {
  auto upload = [&](const std::string& file_name, const std::string& data,
                    std::optional<uint64_t> user = {}) {
    return Do({.method = "POST",
               .target = "/api/v1/code-rules/import",
               .user = user.value_or(admin_),
               .body = MultipartFile(file_name, data),
               .content_type = kMultipart});
  };
  EXPECT_EQ(upload("", "").body,
            R"({"code":10001,"data":{},"message":"请选择要导入的 xlsx 文件"})");
  // The data "x" is no workbook, yet both users get the access refusal, so access is decided
  // before the file is read. A user without a company is refused with 10003 here, not with the
  // 10001 message that create gives.
  EXPECT_EQ(upload("a.xlsx", "x", loner_).body, kForbidden);
  EXPECT_EQ(upload("a.xlsx", "x", clerk_).body, kForbidden);
  auto res = upload("a.xlsx", "not a workbook");
  EXPECT_EQ(res.status, 400);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(std::string(Envelope(res)["message"].as_string()).rfind("读取 xlsx 文件失败", 0), 0u)
      << res.body;

  // The skip stands after the checks that need no real workbook, so those still run on a machine
  // without openpyxl.
  if (!ucbase::testing::HaveOpenpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
  ucbase::testing::TempDir dir;
  // Takes the rows as the text of a Python list, pasted into a small script that saves them as a
  // workbook, and returns the file's bytes. Each call writes the same r.xlsx again.
  auto book = [&](const std::string& rows_py) {
    auto r = ucbase::testing::RunPython(
        "import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\nfor row in " + rows_py +
            ":\n    ws.append(row)\nwb.save(sys.argv[1])\n",
        {dir.File("r.xlsx")});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir.Read("r.xlsx");
  };
  const std::string header =
      R"(["业务类型","编号前缀","日期格式","生成方式","流水号长度","重置周期","启用状态"])";
  // The header lacks the remark column, and the import names the missing one rather than treating
  // it as blank.
  res = upload("r.xlsx", book("[" + header + ", [\"project\",\"PRJ\",\"\",\"\",3,\"\",\"是\"]]"));
  EXPECT_EQ(res.body, R"({"code":10001,"data":{},"message":"导入模板缺少表头[备注]"})");

  const std::string full =
      R"(["业务类型","编号前缀","日期格式","生成方式","流水号长度","重置周期","启用状态","备注"])";
  // Blank cells are accepted where a default exists: the first row has no generation mode, and the
  // second, a random code, has no serial length.
  res = upload("r.xlsx", book("[" + full + R"(, ["project","PRJ","","",3,"","是",""],)" +
                              R"(["inspection_doc","JC","","随机码","","","否",""]])"));
  EXPECT_EQ(
      res.body,
      R"({"code":0,"data":{"imported_count":2,"created_count":2,"updated_count":0},"message":""})");
  // The first data row is valid and would change the prefix to "PX"; the second leaves both the
  // mode and the length blank. The header counts as row 1, so the message names row 3.
  res = upload("r.xlsx", book("[" + full + R"(, ["project","PX","","",4,"","是",""],)" +
                              R"(["inspection_doc","JC","","","","","是",""]])"));
  EXPECT_EQ(res.body, R"({"code":10001,"data":{},"message":"第3行流水号长度格式不正确"})");
  // Nothing of the refused file was written.
  EXPECT_EQ(orm::From<CodeRule>(ctx_, *db_).Where("biz_type = ?", "project").First().prefix, "PRJ");
}

}  // namespace
}  // namespace tamrel::handler
