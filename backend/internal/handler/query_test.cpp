/*
 * Pins what the shared handler helpers put into a reply or hand back to a caller, down to the
 * exact JSON body and header text. RunOp sends a request through a router with a single route and
 * runs a test's lambda as its operation. The lambda stores results in variables of the test by
 * reference, and the assertions read them once RunOp has returned. Most tests are tables of cases
 * checked in a loop. Refusals are compared as literal strings, so a changed wording, error code or
 * column width in the helpers shows up here.
 */
#include "internal/handler/query.hpp"

#include <gtest/gtest.h>

#include "internal/handler/upload.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::handler {
namespace {

// Runs `fn` as the operation of a route "/x/:id" and gives the reply.
http::testing::Result RunOp(const std::string& target, std::function<void(http::Context&)> fn,
                          http::testing::Call call = {}) {
  // Each call builds its own router, so no route or state carries over between cases. The route
  // takes its method from `call`, so a POST case reaches it too, while a target already set in
  // `call` is overwritten by the argument.
  http::Router r;
  r.Handle(call.method, "/x/:id", {{"op", std::move(fn)}});
  call.target = target;
  return http::testing::Do(r, call);
}

// Gives the parsed query of a GET-style target such as "/x/1?page=2". The reply is dropped because
// parseList never answers. If the operation did not run, a default ListQuery would come back, so
// the cases with non-default values are the ones that prove the parsing.
ucbase::ListQuery List(const std::string& query, const ListParams& list) {
  ucbase::ListQuery out;
  RunOp("/x/1" + query, [&](http::Context& c) { out = parseList(c, list); });
  return out;
}

// The expected numbers are the raw ones, before the paging bounds them. An absent page gives 1 and
// an absent size 10, while text that is no number, or one beyond 64 bits, gives 0. "%2B20" is an
// escaped "+20" and reads as 20. For sorting, "desc" and "descend" are matched in lower case, so
// "DESC" falls back to ascending. The tie-break on id stays ascending in either direction and
// carries the table name, as in "code desc, users.id asc".
TEST(ParseList, PagingFiltersAndOrder) {
  struct Case {
    std::string query;
    const ListParams* list;
    int64_t page, page_size;
    ucbase::Filters filters;
    std::string order;
  } cases[] = {
      {"", &kUserList, 1, 10, {}, ""},
      {"?page=abc&page_size=1000", &kUserList, 0, 1000, {}, ""},
      {"?page=-2&page_size=%2B20", &kUserList, -2, 20, {}, ""},
      {"?page=99999999999999999999", &kUserList, 0, 10, {}, ""},
      {"?sort_field=code&sort_order=descend", &kUserList, 1, 10, {}, "code desc, users.id asc"},
      {"?sort_field=code&sort_order=desc", &kUserList, 1, 10, {}, "code desc, users.id asc"},
      {"?sort_field=code&sort_order=DESC", &kUserList, 1, 10, {}, "code asc, users.id asc"},
      {"?sort_field=code", &kUserList, 1, 10, {}, "code asc, users.id asc"},
      // Not in the whitelist: the list's default order.
      {"?sort_field=id&sort_order=desc", &kUserList, 1, 10, {}, ""},
      {"?sort_field=password_hash", &kUserList, 1, 10, {}, ""},
      {"?sort_field=code%20desc;drop", &kUserList, 1, 10, {}, ""},
      {"?sort_field=serial_length&sort_order=ascend", &kCodeRuleList, 1, 10, {},
       "seq_digits asc, code_rules.id asc"},
      {"?sort_field=reset_cycle&sort_order=descend", &kCodeRuleList, 1, 10, {},
       "reset_mode desc, code_rules.id asc"},
      // Filters: only the list's keys, first value, untrimmed, empty ones dropped.
      {"?keyword=&name=%20a%20&name=b&role=x", &kUserList, 1, 10, {{"name", " a "}}, ""},
      {"?keyword=%25", &kMemberList, 1, 10, {{"keyword", "%"}}, ""},
      {"?status=draft&code=P1", &kProjectList, 1, 10, {{"status", "draft"}}, ""},
  };
  for (const auto& c : cases) {
    ucbase::ListQuery q = List(c.query, *c.list);
    EXPECT_EQ(q.page, c.page) << c.query;
    EXPECT_EQ(q.page_size, c.page_size) << c.query;
    EXPECT_EQ(q.filters, c.filters) << c.query;
    EXPECT_EQ(q.order, c.order) << c.query;
    EXPECT_FALSE(q.all);
    EXPECT_FALSE(q.project_scope_all);
    // The paging's own bounds apply afterwards.
    EXPECT_LE(q.Limit(), ucbase::kMaxPageSize);
  }
  // parseList keeps the 1000 as sent; the cut to 200 happens in Limit(), so code that reads
  // page_size directly gets the unbounded number.
  EXPECT_EQ(List("?page_size=1000", kUserList).Limit(), 200);
}

// The whitelist here has "id" and "name" under their own names, "n" as an alias of "name", and "e"
// as an alias of an empty column.
TEST(ParseList, ColumnNamedIdHasNoTieBreakAndEmptyTableNone) {
  SortWhitelist w = withSortAliases(sortableColumns({"id", "name"}), {{"n", "name"}, {"e", ""}});
  auto order = [&](const std::string& q, std::string_view table) {
    std::string out;
    RunOp("/x/1" + q, [&](http::Context& c) { out = parseList(c, table, w, {}).order; });
    return out;
  };
  // Ids are already unique, so ordering by id needs no second key.
  EXPECT_EQ(order("?sort_field=id&sort_order=desc", "t"), "id desc");
  EXPECT_EQ(order("?sort_field=n", "t"), "name asc, t.id asc");
  EXPECT_EQ(order("?sort_field=n", ""), "name asc");
  // An empty column gives an empty order text, not a lone tie-break, so the list's default order
  // applies.
  EXPECT_EQ(order("?sort_field=e", "t"), "");
}

// `n` counts pieces, not bytes: 255 times a three-byte character is 765 bytes.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// %XX for every byte: any text as a query value.
std::string Escaped(std::string_view text) {
  // The loop variable below is unsigned so that bytes from 0x80 up give table indexes 0 to 15;
  // with a signed char the shift could give a negative index. The byte 0xE4 becomes "%E4".
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : text) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Two bounds are at work for a column of 255 characters. The trimmed value may hold 255
// characters, and the untrimmed one 2 * 4 * 255 = 2040 bytes. So 255 four-byte characters (1020
// bytes) plus 1020 blanks just fit, while "d" plus 2040 blanks makes 2041 bytes and is refused
// although it trims to one character. Equality filters multiply the character bound by four, to
// 1020.
TEST(ReadList, AFilterLongerThanItsWidestColumnIsRefusedNamed) {
  const std::string zhong = "中";
  struct Case {
    const ListParams* list;
    std::string key, value;
    std::string refusal;  // empty: read
  } cases[] = {
      {&kMaterialList, "name", Repeat("d", 255), ""},
      {&kMaterialList, "name", Repeat("d", 256), "物料名称不能超过 255 个字符"},
      // Characters, not bytes: 255 of three bytes each still fit.
      {&kMaterialList, "code", Repeat(zhong, 255), ""},
      {&kMaterialList, "code", Repeat(zhong, 256), "物料编码不能超过 255 个字符"},
      {&kMaterialList, "keyword", Repeat("d", 900), "关键字不能超过 255 个字符"},
      // Bytes that begin no character count as well.
      {&kMaterialList, "keyword", Repeat("\x80", 1021), "关键字不能超过 255 个字符"},
      {&kUserList, "account", Repeat("a", 256), "账号不能超过 255 个字符"},
      {&kMemberList, "id_card", Repeat("1", 256), "身份证号码不能超过 255 个字符"},
      // Blanks around the value are not counted, as the lists trim it; nor do they hide
      // a value beyond the bound.
      {&kMaterialList, "name", Repeat(zhong, 255) + " ", ""},
      {&kMaterialList, "name", "\t\u3000" + Repeat("d", 255) + " ", ""},
      {&kMaterialList, "name", " " + Repeat("d", 256) + " ", "物料名称不能超过 255 个字符"},
      {&kMaterialList, "keyword", Repeat(" ", 300), ""},
      // The blanks may add the bytes of a value at the bound, and no more: a list that
      // takes the value untrimmed into a LIKE would see them all.
      {&kMaterialList, "name", Repeat("\xF0\x9F\x98\x80", 255) + Repeat(" ", 4 * 255), ""},
      {&kMaterialList, "name", "d" + Repeat(" ", 2 * 4 * 255), "物料名称不能超过 255 个字符"},
      {&kMaterialList, "name", Repeat(" ", 2 * 4 * 255 + 1), "物料名称不能超过 255 个字符"},
      // An equality takes four times its column, for texts stored longer than it.
      {&kApprovalFlowList, "doc_type", Repeat("x", 256), ""},
      {&kApprovalFlowList, "doc_type", Repeat(zhong, 4 * 255) + " ", ""},
      {&kApprovalFlowList, "doc_type", Repeat("x", 4 * 255 + 1), "单据类型不能超过 1020 个字符"},
      {&kProjectList, "status", Repeat(zhong, 300), ""},
      {&kProjectList, "status", Repeat("x", 4 * 255 + 1), "项目状态不能超过 1020 个字符"},
      {&kCodeRuleList, "biz_type", Repeat("x", 4 * 255 + 1), "业务类型不能超过 1020 个字符"},
      // The keyword is as wide as the widest column it searches: a description of 500.
      {&kIntangibleAssetList, "keyword", Repeat("x", 500), ""},
      {&kIntangibleAssetList, "keyword", Repeat("x", 501), "关键字不能超过 500 个字符"},
      // A remark is a long text: the keyword over it has the bound of such texts.
      {&kCodeRuleList, "keyword", Repeat("x", kLongTextFilterChars), ""},
      {&kCodeRuleList, "keyword", Repeat("x", kLongTextFilterChars + 1), "关键字不能超过 1000 个字符"},
      // Not a filter of the list: nothing to judge.
      {&kRoleList, "keyword", Repeat("x", 5000), ""},
  };
  // `ok` and `lq` start afresh for each case. The page=2 in the request shows that an accepted
  // filter still lets the rest of the query be parsed.
  for (const auto& tc : cases) {
    ucbase::ListQuery lq;
    bool ok = false;
    auto res = RunOp("/x/1?page=2&" + tc.key + "=" + Escaped(tc.value),
                     [&](http::Context& c) { ok = readList(c, *tc.list, &lq); });
    if (tc.refusal.empty()) {
      EXPECT_TRUE(ok) << tc.key << " " << tc.value.size();
      EXPECT_EQ(lq.page, 2);
    } else {
      EXPECT_FALSE(ok) << tc.key << " " << tc.value.size();
      EXPECT_EQ(res.status, 400);
      // The message is placed in the JSON unescaped, which works as long as no expected refusal
      // contains a quote or a backslash.
      EXPECT_EQ(res.body, R"({"code":10001,"data":{},"message":")" + tc.refusal + R"("})");
    }
  }
}

// Every filter of every list names a column of its records that exists and carries the
// Chinese name of the field (a refusal never names a JSON key).
TEST(ReadList, EveryFilterHasAColumnBoundAndALabel) {
  // The lists are named by hand, so a new ListParams is covered only after it is added here.
  for (const ListParams* list :
       {&kApprovalFlowList, &kCodeRuleList, &kEquipmentList, &kIntangibleAssetList, &kMaterialList,
        &kMemberList, &kOrganizationList, &kProcessList, &kProjectList, &kProjectOptionList,
        &kRoleList, &kUserList}) {
    for (const TextFilter& f : list->filters) {
      // A bound of 0 would refuse any filter value that is not blank.
      EXPECT_GT(f.MaxChars(), 0) << list->table << " " << f.key;
      EXPECT_FALSE(f.Label().empty()) << list->table << " " << f.key;
      // Lower-case ASCII letters or an underscore mark a label as a key or column name. Capitals
      // pass, so a label may hold an abbreviation such as "ID".
      EXPECT_EQ(f.Label().find_first_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
          << list->table << " " << f.key;
    }
  }
}

// Path ids are stricter than the numbers of a query: "+1" gives 0 here, whereas a signed page size
// is accepted. Leading zeros are fine, so "007" is 7.
TEST(PathIDs, Lenient) {
  struct Case {
    const char* seg;
    uint64_t id;
  } cases[] = {{"42", 42}, {"abc", 0}, {"-1", 0}, {"+1", 0}, {"1.5", 0}, {"007", 7},
               {"9223372036854775807", 9223372036854775807ull},
               // No record has an id beyond 2^63 - 1: such ids are bad ids, as "abc".
               {"9223372036854775808", 0},
               {"18446744073709551615", 0},
               {"99999999999999999999999", 0}};
  for (const auto& c : cases) {
    // Starts at 1, a value no case expects, so a 0 must have come from pathID and not from an
    // operation that never ran. `row` and `doc` below start at 1 for the same reason.
    uint64_t got = 1;
    RunOp(std::string("/x/") + c.seg, [&](http::Context& ctx) { got = pathID(ctx); });
    EXPECT_EQ(got, c.id) << c.seg;
  }
  uint64_t row = 1, doc = 1;
  RunOp("/x/5", [&](http::Context& ctx) {
    row = rowID(ctx);
    doc = docID(ctx);
  });
  EXPECT_EQ(row, 0u);  // the route has no such parameter
  EXPECT_EQ(doc, 0u);
}

TEST(FailUsecase, ValidationAndKnownErrorsAre10001) {
  // Static, so that the lambdas in the table can use both kinds without a capture.
  static const ErrorKind kKnown{"已生效单据不能修改"};
  static const ErrorKind kOther{"other"};
  struct Case {
    std::function<void(http::Context&)> fn;
    int status;
    std::string body;
  } cases[] = {
      {[](http::Context& c) { failUsecase(c, ucbase::ValidationError("名称不能为空")); }, 400,
       R"({"code":10001,"data":{},"message":"名称不能为空"})"},
      {[](http::Context& c) {
         failUsecase(c, Error::Wrap("保存失败", ucbase::ValidationError("名称不能为空")));
       },
       400, R"({"code":10001,"data":{},"message":"保存失败: 名称不能为空"})"},
      {[](http::Context& c) { failUsecase(c, Error("database is locked")); }, 500,
       R"({"code":10005,"data":{},"message":"database is locked"})"},
      {[](http::Context& c) { failMapped(c, Error::Wrap("x", Error(kKnown)), {&kOther, &kKnown}); },
       400, R"({"code":10001,"data":{},"message":"x: 已生效单据不能修改"})"},
      {[](http::Context& c) { failMapped(c, Error(kKnown), {&kOther}); }, 500,
       R"({"code":10005,"data":{},"message":"已生效单据不能修改"})"},
  };
  for (const auto& c : cases) {
    auto res = RunOp("/x/1", c.fn);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(SendXLSX, DispositionEscapesThePathSegmentWay) {
  // The name mixes both classes of ASCII punctuation. "/", ";", "," and "?" must be escaped, while
  // "$&+:=@" and "_-.~" stay as they are. The blank must become %20, since a "+" would stand for
  // itself here.
  auto res = RunOp("/x/1", [](http::Context& c) { sendXLSX(c, "项目 清单_a-b.~$&+:=@/;,?.xlsx", "PK"); });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "PK");
  EXPECT_EQ(res.headers.Get("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(res.headers.Get("Content-Disposition"),
            "attachment; filename*=UTF-8''%E9%A1%B9%E7%9B%AE%20%E6%B8%85%E5%8D%95_a-b.~$&+:=@%2F%3B%2C%3F.xlsx");
}

// Builds a body with one file part. The boundary is fixed to "B" and must agree with the
// Content-Type of the case; `data` goes in raw and so must not contain the boundary line.
std::string Multipart(const std::string& field, const std::string& filename,
                      const std::string& data) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--B--\r\n";
}

// The first case carries a valid file, so its 403 can come only from the missing organisation. In
// the last case the four backslashes of the source are two in the body, the quoted form of one,
// and the directories must be gone from FileName.
TEST(BindImportUpload, OrganisationFirstThenFile) {
  struct Case {
    bool org;
    std::string content_type, body;
    bool body_too_large;
    int status;
    std::string reply;  // empty: bound
  } cases[] = {
      {false, "multipart/form-data; boundary=B", Multipart("file", "a.xlsx", "x"), false, 403,
       R"({"code":10003,"data":{},"message":"无访问权限"})"},
      {true, "multipart/form-data; boundary=B", Multipart("other", "a.xlsx", "x"), false, 400,
       R"({"code":10001,"data":{},"message":"请选择要导入的 xlsx 文件"})"},
      {true, "application/json", "{}", false, 400,
       R"({"code":10001,"data":{},"message":"请选择要导入的 xlsx 文件"})"},
      {true, "multipart/form-data; boundary=B", "--B\r\nbroken", false, 400,
       R"({"code":10001,"data":{},"message":"请选择要导入的 xlsx 文件"})"},
      {true, "multipart/form-data; boundary=B", Multipart("file", "a.xlsx", "x"), true, 400,
       R"({"code":10001,"data":{},"message":"导入文件不能超过 32MB"})"},
      {true, "multipart/form-data; boundary=B", Multipart("file", "C:\\\\dir\\\\成本.xlsx", "PK\x03\x04"),
       false, 200, ""},
  };
  for (const auto& tc : cases) {
    importUpload up;
    bool ok = false;
    http::testing::Call call;
    call.method = "POST";
    call.headers = {{"Content-Type", tc.content_type}};
    call.body = tc.body;
    // The flag simulates a body above the limit, which spares the test from building 32 MB.
    call.body_too_large = tc.body_too_large;
    auto res = RunOp(
        "/x/1",
        [&](http::Context& c) {
          // Without this the organisation id keeps its default, which bindImportUpload answers
          // with 10003.
          if (tc.org) c.ctx().org_id = 7;
          c.ctx().user_id = 3;
          ok = bindImportUpload(c, "请选择要导入的 xlsx 文件", &up);
        },
        call);
    if (tc.reply.empty()) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(up.OrgID, 7u);
      EXPECT_EQ(up.UserID, 3u);
      EXPECT_EQ(up.FileName, "成本.xlsx");
      EXPECT_EQ(up.Data, "PK\x03\x04");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(res.status, tc.status);
      EXPECT_EQ(res.body, tc.reply);
    }
  }
}

// The text is spelled out, so a change of the limit it names has to be made here as well.
TEST(SharedMessage, AttachmentLimit) { EXPECT_EQ(kAttachmentTooLargeMessage, "附件不能超过 10MB"); }

}  // namespace
}  // namespace tamrel::handler
