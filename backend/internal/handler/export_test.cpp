/*
 * Checks the spreadsheet export from the outside: requests go through a real router to the
 * registered route, and status, headers and body are compared. Short replies are read from the
 * response, long ones from a recording sink that stands in for the transport. The workbooks are
 * then read back, by the project's own reader and by openpyxl. Apart from these, toXLSXRow is
 * called directly.
 */
#include "internal/handler/export.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/handler/query.hpp"
#include "internal/usecase/ucbase/xlsx_reader.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testing.hpp"
#include "platform/testing/shell.hpp"

namespace tamrel::handler {
namespace {

class ExportTest : public ::testing::Test {
 protected:
  // The route keeps a reference to h_, not a copy, so the handler has to live as long as requests
  // are served through router_.
  void SetUp() override { RegisterExportRoutes(router_.Prefix("/api/v1"), h_); }
  // `too_large` sets the flag a transport would raise, so that refusal is reached without building
  // a body of over 32 MiB.
  http::testing::Result Export(std::string body, bool too_large = false) {
    http::testing::Call call;
    call.method = "POST";
    call.target = "/api/v1/exports/xlsx";
    call.headers = {{"Content-Type", "application/json"}};
    call.body = std::move(body);
    call.body_too_large = too_large;
    return http::testing::Do(router_, call);
  }
  // `extra_header` is pasted in as raw JSON, so a text needs its own quotes: Rows(2, 3, "\"h\"")
  // gives {"headers":["h"],"rows":[[1,1,1],[1,1,1]]}. With `per_row` 0 the rows are empty arrays.
  static std::string Rows(size_t rows, size_t per_row, std::string extra_header = "") {
    std::string out = R"({"headers":[)" + extra_header + R"(],"rows":[)";
    for (size_t i = 0; i < rows; ++i) {
      if (i) out += ',';
      out += '[';
      for (size_t j = 0; j < per_row; ++j) out += j ? ",1" : "1";
      out += ']';
    }
    return out + "]}";
  }
  // The complete error body; it is compared as text, so the order of the members counts too.
  static std::string Msg(std::string_view m) {
    return R"({"code":10001,"data":{},"message":")" + std::string(m) + R"("})";
  }
  http::Router router_;
  ExportHandler h_ = NewExportHandler();
};

TEST_F(ExportTest, Limits) {
  // More headers than the 200 values a row may hold. That case still passes, because width is
  // measured on rows only; headers count towards the total alone, here 300 + 3 * 200 = 900. In the
  // last limit case one header makes the difference: 2500 * 200 + 1 = 500001.
  std::string h300;
  for (int i = 0; i < 300; ++i) h300 += i ? ",\"h\"" : "\"h\"";
  struct Case {
    std::string name;
    std::string body;
    bool too_large;
    std::string reply;  // empty: a workbook
  } cases[] = {
      {"50000 rows", Rows(50000, 1), false, ""},
      {"50001 rows", Rows(50001, 0), false, Msg("导出行数超出上限")},
      {"201 values in a row", Rows(2, 201), false, Msg("导出列数超出上限")},
      {"300 headers, rows of 200", Rows(3, 200, h300), false, ""},
      {"500000 values", Rows(2500, 200), false, ""},
      {"500001 values", Rows(2500, 200, "\"h\""), false, Msg("导出数据量超出上限")},
      {"not JSON", "{", false, Msg("导出参数格式不正确")},
      {"not an object", "[]", false, Msg("导出参数格式不正确")},
      {"rows not arrays", R"({"rows":[1]})", false, Msg("导出参数格式不正确")},
      {"sheet name a number", R"({"sheet_name":1})", false, Msg("导出参数格式不正确")},
      {"too large", "{}", true, Msg("导出参数格式不正确")},
  };
  for (const auto& c : cases) {
    auto res = Export(c.body, c.too_large);
    if (c.reply.empty()) {
      EXPECT_EQ(res.status, 200) << c.name << ": " << res.body.substr(0, 200);
      // A workbook is a ZIP archive, and those begin with "PK".
      EXPECT_EQ(res.body.substr(0, 2), "PK") << c.name;
    } else {
      EXPECT_EQ(res.status, 400) << c.name;
      EXPECT_EQ(res.body, c.reply) << c.name;
    }
  }
}

// Reading and building take a turn of the spreadsheet budget; without one in time the
// export is refused as busy, and nothing was read.
TEST(ExportBudget, RefusedAsBusyWithoutATurn) {
  // One turn and no waiting time, so a second taker is refused at once instead of delaying the
  // test. The handler keeps only a pointer to this budget, which must outlive the requests.
  ucbase::WorkBudget one(1, std::chrono::milliseconds(0));
  ExportHandler h = NewExportHandler();
  h.budget = &one;
  http::Router router;
  RegisterExportRoutes(router.Prefix("/api/v1"), h);
  http::testing::Call call;
  call.method = "POST";
  call.target = "/api/v1/exports/xlsx";
  call.body = R"({"rows":[[1]]})";
  {
    // Takes the only turn until the end of this block. The body is a valid one, so the 429 can
    // come only from the budget; the same call succeeds once the slot is gone.
    ucbase::WorkBudget::Slot held = one.Acquire();
    auto res = http::testing::Do(router, call);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, R"({"code":10008,"data":{},"message":"服务器繁忙，请稍后重试"})");
  }
  auto res = http::testing::Do(router, call);
  EXPECT_EQ(res.status, 200);
  // The turn is given back after each export.
  EXPECT_EQ(http::testing::Do(router, call).status, 200);
}

// A given file_name is used as it is, with no date added. Without one, the sheet name or, failing
// that, "导出" is joined to the local date and ".xlsx".
TEST_F(ExportTest, DefaultFileName) {
  char today[16];
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  ::strftime(today, sizeof today, "%Y%m%d", &tm);
  struct Case {
    const char* body;
    std::string name;
  } cases[] = {
      {"{}", std::string("导出_") + today + ".xlsx"},
      {R"({"sheet_name":"项目"})", std::string("项目_") + today + ".xlsx"},
      {R"({"sheet_name":"项目","file_name":"a b.xlsx"})", "a b.xlsx"},
  };
  for (const auto& c : cases) {
    auto res = Export(c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    // The expected header is built with EscapeDispositionName, so this checks which name is chosen
    // and not the escaping itself.
    EXPECT_EQ(res.headers.Get("Content-Disposition"),
              "attachment; filename*=UTF-8''" + EscapeDispositionName(c.name));
  }
}

// openpyxl, which no one here wrote, reads back every cell with its type.
TEST_F(ExportTest, OpenpyxlReadsEveryCell) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // Covers each kind of cell: the null header, the object and the array become empty cells,
  // booleans become texts, and the spaces around a text must survive. The slash in the sheet name
  // comes back as "-", and the empty last row is still asked for through max_row=5.
  auto res = Export(R"({"sheet_name":"明细/1","headers":["编号","名称",null,"金额"],)"
                    R"("rows":[[3,"a<b&c",true,0.1],[1e21,"",false,-2.5],)"
                    R"([null,{"x":1},[1],"  空格 "],[]]})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string dir = ::testing::TempDir();
  // The process id keeps test programs running side by side from sharing a file.
  std::string file = dir + "/tamrel-export-" + std::to_string(::getpid()) + ".xlsx";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << res.body;
  // The script stands between double quotes of the shell, so it may use only single quotes itself.
  // Error output is merged into `out`, where the missing-module message is looked for.
  std::string cmd =
      "/usr/bin/python3 -c \"import openpyxl,sys\n"
      "wb=openpyxl.load_workbook(sys.argv[1])\n"
      "ws=wb.worksheets[0]\n"
      "print(len(wb.worksheets), ws.title)\n"
      "for r in ws.iter_rows(min_row=1, max_row=5, max_col=4, values_only=True): print(repr(r))\n"
      "\" " + file + " 2>&1";
  auto [rc, out] = tamrel::testing::RunCommand(cmd);
  // Removed before the checks, since a failed ASSERT leaves the test at once.
  std::filesystem::remove(file);
  // Has to come before the exit code is checked: a failed import also ends Python with an error.
  if (out.find("No module named 'openpyxl'") != std::string::npos) GTEST_SKIP() << out;
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "1 明细-1\n"
            "('编号', '名称', None, '金额')\n"
            "(3, 'a<b&c', 'true', 0.1)\n"
            "(1000000000000000000000, None, 'false', -2.5)\n"
            "(None, None, None, '  空格 ')\n"
            "(None, None, None, None)\n");
}

// The transport's end of a reply, as the server's: pieces within `held` bytes are held
// back, a longer reply needs a place (`place`), and every piece sent is recorded.
struct RecordingSink : http::StreamSink {
  void Send(const http::Response& head, std::string_view bytes) override {
    // Taken from the head that comes with the first piece, which is the one a client would see.
    if (pieces.empty()) content_type = std::string(head.headers.Get("Content-Type"));
    pieces.emplace_back(bytes);
  }
  uint64_t HeldBytes() const override { return held; }
  bool Reserve(uint64_t) override { return place; }
  uint64_t held = 256 * 1024;
  bool place = true;
  std::string content_type;
  std::vector<std::string> pieces;
};

struct Streamed {
  int status = 0;
  std::string body;  // the pieces sent, then what was held
  http::Headers headers;
};

// Serves one request with `sink` attached and joins the pieces with whatever stayed in the
// response. A short reply that never reached the sink and a long one sent in pieces can thus be
// compared alike.
Streamed ExportThrough(const http::Router& router, RecordingSink& sink, std::string body) {
  http::Request req;
  req.method = "POST";
  req.target = "/api/v1/exports/xlsx";
  req.body = http::Body(body);
  req.content_length = body.size();
  http::Context c(std::move(req));
  c.SetStreamSink(&sink);
  router.Serve(c);
  Streamed out{c.status(), {}, c.response().headers};
  for (const std::string& p : sink.pieces) out.body += p;
  out.body += c.response().body;
  return out;
}

// A long export goes out in pieces while the sheet is written, none of them more than a
// few dozen kilobytes, and the pieces together are the workbook; without a place for a
// stream it is refused like a long list, with nothing sent.
TEST_F(ExportTest, LongExportsGoOutInPieces) {
  std::string body = R"({"headers":["编号","名称","数量"],"rows":[)";
  constexpr int kRows = 50000;
  for (int i = 0; i < kRows; ++i) {
    if (i) body += ',';
    // The multiplier spreads the codes so that no two of the 50000 rows share one; the largest
    // product, 49999 * 7919 = 395942081, still fits an int.
    body += "[\"WL-" + std::to_string(i * 7919 % 1000003) + "\",\"材料" + std::to_string(i % 977) + "\"," +
            std::to_string(i) + "]";
  }
  body += "]}";

  RecordingSink sink;
  Streamed res = ExportThrough(router_, sink, body);
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_EQ(sink.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  ASSERT_GT(sink.pieces.size(), 4u) << "the file went out whole";
  // The first piece is what the transport held back until the reply turned out long.
  EXPECT_LE(sink.pieces[0].size(), sink.held + 128u * 1024);
  for (size_t i = 1; i < sink.pieces.size(); ++i) ASSERT_LE(sink.pieces[i].size(), 128u * 1024) << i;
  ucbase::XLSXReadLimits limits;
  // The header is a row of the sheet too, hence one more than kRows.
  limits.max_rows = kRows + 1;
  std::vector<ucbase::XLSXRow> rows = ucbase::ParseXLSXFirstSheet(res.body, limits);
  ASSERT_EQ(rows.size(), kRows + 1u);
  EXPECT_EQ(std::vector<std::string>(rows[0]), (std::vector<std::string>{"编号", "名称", "数量"}));
  // Row 0 is the header, so index 50000 holds i = 49999: "WL-940896", "材料172" and "49999", the
  // number compared as text.
  EXPECT_EQ(std::vector<std::string>(rows[kRows]),
            (std::vector<std::string>{"WL-" + std::to_string((kRows - 1) * 7919 % 1000003), "材料" + std::to_string((kRows - 1) % 977),
                                      std::to_string(kRows - 1)}));

  // A short one is still one plain reply.
  RecordingSink small;
  res = ExportThrough(router_, small, R"({"rows":[[1,"a"]]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(small.pieces.empty());
  EXPECT_EQ(res.body.substr(0, 2), "PK");

  // The body is the one that was streamed above; only the refused place differs.
  RecordingSink no_place;
  no_place.place = false;
  res = ExportThrough(router_, no_place, body);
  EXPECT_EQ(res.status, 429);
  EXPECT_TRUE(no_place.pieces.empty());
  EXPECT_NE(res.body.find(R"("code":10008)"), std::string::npos) << res.body;
  // The refusal is a JSON answer and must not carry the download's file name.
  EXPECT_EQ(res.headers.Get("Content-Disposition"), "");
}

// Numbers are written in plain digits, even 1e21. 18446744073709551615 is beyond what a double
// holds exactly, so only its being a number is checked, not its text.
TEST(ToXLSXRow, NumberTexts) {
  auto row = toXLSXRow(boost::json::parse(R"([3, 0.1, 1e21, 18446744073709551615, "x", null])").as_array());
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[0].text, "3");
  EXPECT_EQ(row[1].text, "0.1");
  EXPECT_EQ(row[2].text, "1000000000000000000000");
  EXPECT_TRUE(row[3].number.has_value());
  EXPECT_EQ(row[4].text, "x");
  EXPECT_FALSE(row[4].number.has_value());
  EXPECT_TRUE(row[5].text.empty());
  EXPECT_FALSE(row[5].number.has_value());
}

}  // namespace
}  // namespace tamrel::handler
