#include "internal/handler/export_request.hpp"

#include "platform/base/error.hpp"
#include "platform/json/events.hpp"

namespace tamrel::handler {
namespace {

enum class Member { kNone, kSheetName, kFileName, kHeaders, kRows, kOther };

// Reads the request into `out`. With `keep_rows` false the rows are only counted and
// checked, not kept. With `emit`, rows are handed to `emit` one by one instead, only those
// of the "rows" member `emit_member` (the n-th "rows" of the object, from 1), and the
// limits are not looked at: a reading before checked them.
class ExportReader : public json::Events {
 public:
  explicit ExportReader(exportTableRequest* out, bool keep_rows = true,
                        const ExportRowSink* emit = nullptr, uint64_t emit_member = 0)
      : out_(*out), keep_rows_(keep_rows && emit == nullptr), emit_(emit), emit_member_(emit_member) {}

  // The n-th "rows" member (from 1) that the request's rows come from; 0 when none.
  uint64_t LastRowsMember() const { return rows_members_; }

  ExportRefusal Verdict() const {
    if (!top_object_ || bad_sheet_name_ || bad_file_name_ || bad_headers_ || bad_rows_) {
      return ExportRefusal::kBadRequest;
    }
    if (rows_ > kExportMaxRows) return ExportRefusal::kTooManyRows;
    if (wide_row_) return ExportRefusal::kRowTooWide;
    if (headers_ + row_values_ > kExportMaxValues) return ExportRefusal::kTooManyValues;
    return ExportRefusal::kNone;
  }

  void ArrayBegin() override { Open(true); }
  void ObjectBegin() override { Open(false); }
  void ArrayEnd() override { Close(); }
  void ObjectEnd() override { Close(); }

  void Key(std::string_view key) override {
    if (skip_ > 0 || depth_ != 1) return;
    member_ = key == "sheet_name" ? Member::kSheetName
              : key == "file_name" ? Member::kFileName
              : key == "headers"   ? Member::kHeaders
              : key == "rows"      ? Member::kRows
                                   : Member::kOther;
    if (member_ == Member::kRows) ++rows_members_;
  }

  // Cells are made only when they are kept: past a limit, values are only counted.
  void String(std::string_view s) override {
    Scalar([&] { return ucbase::XLSXCell{std::string(s), std::nullopt}; }, true);
  }
  void Int(int64_t v) override { Scalar([&] { return ucbase::XLSXNumber(static_cast<double>(v)); }); }
  void Uint(uint64_t v) override { Scalar([&] { return ucbase::XLSXNumber(static_cast<double>(v)); }); }
  void Double(double v) override { Scalar([&] { return ucbase::XLSXNumber(v); }); }
  void Bool(bool v) override { Scalar([&] { return ucbase::XLSXCell{v ? "true" : "false", std::nullopt}; }); }
  void Null() override {
    if (skip_ > 0) return;
    if (depth_ == 1) {
      Reset(member_);  // a null member is an absent one
    } else if (depth_ == 2 && member_ == Member::kRows) {
      BeginRow();  // a null row is an empty row
      EndRow();
    } else {
      Scalar(Empty);
    }
  }

 private:
  void Open(bool array) {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (depth_ == 0) {
      top_object_ = !array;
      if (array) {
        skip_ = 1;
        return;
      }
    } else if (depth_ == 1) {
      Reset(member_);
      if (!array || (member_ != Member::kHeaders && member_ != Member::kRows)) {
        MarkBad(member_);
        skip_ = 1;
        return;
      }
    } else if (depth_ == 2 && member_ == Member::kRows) {
      if (!array) {
        bad_rows_ = true;
        skip_ = 1;
        return;
      }
      BeginRow();
    } else {
      // An array or object inside the headers or a row is one empty cell; what it holds
      // is not looked at.
      Scalar(Empty);
      skip_ = 1;
      return;
    }
    ++depth_;
  }

  void Close() {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    --depth_;
    if (depth_ == 2 && member_ == Member::kRows) EndRow();
  }

  static ucbase::XLSXCell Empty() { return {}; }

  template <typename Make>
  void Scalar(Make make, bool is_text = false) {
    if (skip_ > 0) return;
    if (depth_ == 1) {
      Reset(member_);
      if (is_text && member_ == Member::kSheetName) {
        out_.sheet_name = make().text;
      } else if (is_text && member_ == Member::kFileName) {
        out_.file_name = make().text;
      } else {
        MarkBad(member_);
      }
    } else if (depth_ == 2 && member_ == Member::kHeaders) {
      // Past the total limit the answer is settled; the rest is only counted.
      if (++headers_ <= kExportMaxValues) out_.headers.push_back(make());
    } else if (depth_ == 2 && member_ == Member::kRows) {
      bad_rows_ = true;  // a row that is neither an array nor null
    } else if (depth_ == 3 && member_ == Member::kRows) {
      if (emit_ != nullptr) {
        if (rows_members_ == emit_member_) row_.push_back(make());
        return;
      }
      if (++width_ > kExportMaxRowValues) {
        wide_row_ = true;
        Stop();
      }
      if (!stopped_ && keep_rows_) out_.rows.back().push_back(make());
    }
  }

  void BeginRow() {
    if (emit_ != nullptr) {
      row_.clear();
      return;
    }
    ++rows_;
    width_ = 0;
    if (rows_ > kExportMaxRows) Stop();
    if (!stopped_ && keep_rows_) out_.rows.emplace_back();
  }

  void EndRow() {
    if (emit_ != nullptr) {
      if (rows_members_ == emit_member_) (*emit_)(row_);
      return;
    }
    if (width_ > kExportMaxRowValues) wide_row_ = true;
    row_values_ += width_;
    if (wide_row_ || row_values_ > kExportMaxValues) Stop();
  }

  // A limit of the rows was passed: what was kept goes, and nothing more is kept.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    std::vector<std::vector<ucbase::XLSXCell>>().swap(out_.rows);
  }

  void MarkBad(Member m) {
    switch (m) {
      case Member::kSheetName: bad_sheet_name_ = true; break;
      case Member::kFileName: bad_file_name_ = true; break;
      case Member::kHeaders: bad_headers_ = true; break;
      case Member::kRows: bad_rows_ = true; break;
      default: break;
    }
  }

  // A member given again (or null) starts over.
  void Reset(Member m) {
    switch (m) {
      case Member::kSheetName:
        out_.sheet_name.clear();
        bad_sheet_name_ = false;
        break;
      case Member::kFileName:
        out_.file_name.clear();
        bad_file_name_ = false;
        break;
      case Member::kHeaders:
        std::vector<ucbase::XLSXCell>().swap(out_.headers);
        headers_ = 0;
        bad_headers_ = false;
        break;
      case Member::kRows:
        std::vector<std::vector<ucbase::XLSXCell>>().swap(out_.rows);
        rows_ = width_ = row_values_ = 0;
        wide_row_ = stopped_ = bad_rows_ = false;
        break;
      default: break;
    }
  }

  exportTableRequest& out_;
  bool keep_rows_;
  const ExportRowSink* emit_;
  uint64_t emit_member_;
  std::vector<ucbase::XLSXCell> row_;  // the row being read, when emitting
  uint64_t rows_members_ = 0;          // "rows" members met so far
  Member member_ = Member::kNone;
  size_t depth_ = 0;  // open arrays and objects that are looked at
  size_t skip_ = 0;   // open arrays and objects being skipped
  bool top_object_ = false;
  bool bad_sheet_name_ = false, bad_file_name_ = false, bad_headers_ = false, bad_rows_ = false;
  uint64_t headers_ = 0, rows_ = 0, width_ = 0, row_values_ = 0;
  bool wide_row_ = false, stopped_ = false;
};

}  // namespace

ExportRefusal checkExportTableRequest(std::string_view body, exportTableRequest* out,
                                    uint64_t* rows_member) {
  *out = {};
  *rows_member = 0;
  ExportReader reader(out, false);
  try {
    json::ReadEvents(body, reader);
  } catch (const Error&) {
    *out = {};
    return ExportRefusal::kBadRequest;
  }
  ExportRefusal verdict = reader.Verdict();
  if (verdict != ExportRefusal::kNone) {
    *out = {};
  } else {
    *rows_member = reader.LastRowsMember();
  }
  return verdict;
}

void eachExportRow(std::string_view body, uint64_t rows_member, const ExportRowSink& fn) {
  if (rows_member == 0) return;
  exportTableRequest unused;
  ExportReader reader(&unused, false, &fn, rows_member);
  json::ReadEvents(body, reader);
}

ExportRefusal readExportTableRequest(std::string_view body, exportTableRequest* out) {
  *out = {};
  ExportReader reader(out);
  try {
    json::ReadEvents(body, reader);
  } catch (const Error&) {
    *out = {};
    return ExportRefusal::kBadRequest;
  }
  ExportRefusal verdict = reader.Verdict();
  if (verdict != ExportRefusal::kNone) *out = {};
  return verdict;
}

}  // namespace tamrel::handler
