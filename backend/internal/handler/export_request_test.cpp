#include "internal/handler/export_request.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace tamrel::handler {
namespace {

std::string RowsOf(size_t rows, std::string_view row) {
  std::string out = R"({"rows":[)";
  for (size_t i = 0; i < rows; ++i) {
    if (i) out += ',';
    out += row;
  }
  return out + "]}";
}

// A row of n values.
std::string Row(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i ? ",1" : "1";
  return out + "]";
}

std::string Texts(const std::vector<ucbase::XLSXCell>& cells) {
  std::string out;
  for (const auto& c : cells) out += (c.number ? "#" : "") + c.text + "|";
  return out;
}

TEST(ExportRequest, CellsMembersAndShapes) {
  exportTableRequest req;
  ASSERT_EQ(readExportTableRequest(R"({"sheet_name":"S","file_name":null,"other":[[{"rows":1}]],)"
                                   R"("headers":["h",1,{"x":[1]}],)"
                                   R"("rows":[[3,0.5,"a",true,false,null,[1,[2]],{}],null,[]]})",
                                   &req),
            ExportRefusal::kNone);
  EXPECT_EQ(req.sheet_name, "S");
  EXPECT_EQ(req.file_name, "");
  EXPECT_EQ(Texts(req.headers), "h|#1||");
  ASSERT_EQ(req.rows.size(), 3u);
  EXPECT_EQ(Texts(req.rows[0]), "#3|#0.5|a|true|false||||");
  EXPECT_EQ(req.rows[1].size(), 0u);
  EXPECT_EQ(req.rows[2].size(), 0u);

  struct Case {
    std::string body;
    ExportRefusal want;
  } cases[] = {
      {"{}", ExportRefusal::kNone},
      {R"({"rows":null,"headers":null,"sheet_name":null})", ExportRefusal::kNone},
      {"", ExportRefusal::kBadRequest},
      {"[]", ExportRefusal::kBadRequest},
      {"null", ExportRefusal::kBadRequest},
      {R"({"rows":[1]})", ExportRefusal::kBadRequest},
      {R"({"rows":[{}]})", ExportRefusal::kBadRequest},
      {R"({"rows":{}})", ExportRefusal::kBadRequest},
      {R"({"headers":"h"})", ExportRefusal::kBadRequest},
      {R"({"sheet_name":1})", ExportRefusal::kBadRequest},
      {R"({"file_name":["x"]})", ExportRefusal::kBadRequest},
      {R"({"rows":[]} x)", ExportRefusal::kBadRequest},
      // A member given twice counts with its last value.
      {R"({"rows":5,"rows":[[1]]})", ExportRefusal::kNone},
      {R"({"rows":[[1]],"rows":5})", ExportRefusal::kBadRequest},
      {R"({"sheet_name":1,"sheet_name":"x"})", ExportRefusal::kNone},
      // The checks apply in order: shape, rows, a wide row, the total.
      {RowsOf(50000, "[]"), ExportRefusal::kNone},
      {RowsOf(50001, "[]"), ExportRefusal::kTooManyRows},
      {RowsOf(50001, Row(201)), ExportRefusal::kTooManyRows},
      {RowsOf(3, Row(201)), ExportRefusal::kRowTooWide},
      {RowsOf(2500, Row(200)), ExportRefusal::kNone},
      {RowsOf(2501, Row(200)), ExportRefusal::kTooManyValues},
      {R"({"headers":[1],)" + RowsOf(2500, Row(200)).substr(1), ExportRefusal::kTooManyValues},
      // Past a limit the body is still read through: a malformed one answers as such.
      {RowsOf(50001, "[]") + "x", ExportRefusal::kBadRequest},
      {RowsOf(3, Row(201)).replace(10, 0, "{"), ExportRefusal::kBadRequest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readExportTableRequest(c.body, &req), c.want) << c.body.substr(0, 80);
  }
}

long PeakRssMib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// A 32 MiB body of empty rows was a gigabyte as a document in memory; read as a stream
// it costs its own text and nothing more.
TEST(ExportRequest, MemoryStaysNearTheBodySize) {
  std::string body = R"({"rows":[)";
  while (body.size() < (size_t{32} << 20) - 8) body += "[],";
  body += "[]]}";
  std::string nested = R"({"rows":[[)";
  while (nested.size() < (size_t{32} << 20) - 8) nested += "[0,{}],";
  nested += "0]]}";
  // The peak of the process so far (other tests in this program included) is the base.
  const long before = PeakRssMib();
  exportTableRequest req;
  EXPECT_EQ(readExportTableRequest(body, &req), ExportRefusal::kTooManyRows);
  EXPECT_EQ(readExportTableRequest(nested, &req), ExportRefusal::kRowTooWide);
  EXPECT_LT(PeakRssMib() - before, 64);
}

}  // namespace
}  // namespace tamrel::handler
