#include "platform/csv/csv.hpp"

#include <string>

#include "platform/base/utf8.hpp"

namespace tamrel::csv {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Told to the user who made the file, in the words of a spreadsheet: where, and what.
[[noreturn]] void Fail(int line, int column, std::string_view what) {
  throw Error(kErrParse, "第" + std::to_string(line) + "行第" + std::to_string(column) + "列：" + std::string(what));
}

// One pass over the bytes; `pos` moves, `line` counts LF seen so far plus one.
class Parser {
 public:
  explicit Parser(std::string_view data) : d_(data) {
    if (d_.substr(0, kBOM.size()) == kBOM) d_.remove_prefix(kBOM.size());
    first_invalid_ = utf8::FirstInvalid(d_);
  }

  std::vector<Record> All() {
    std::vector<Record> out;
    while (pos_ < d_.size()) {
      if (AtLineEnd()) {  // a blank line
        SkipLineEnd();
        continue;
      }
      record_ = static_cast<int64_t>(out.size()) + 1;
      out.push_back(ReadRecord());
      if (first_invalid_ < pos_) throw NotUTF8Error(record_);
    }
    return out;
  }

 private:
  // A fault at pos_; one in a record that is not UTF-8 is reported as that.
  [[noreturn]] void Fault(std::string_view what) const {
    if (first_invalid_ <= pos_) throw NotUTF8Error(record_);
    Fail(line_, Column(), what);
  }
  bool AtLineEnd() const {
    return d_[pos_] == '\n' || (d_[pos_] == '\r' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '\n');
  }
  void SkipLineEnd() {
    if (d_[pos_] == '\r') ++pos_;
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }
  // Counted in characters, so that a column in Chinese text is what users count.
  int Column() const {
    int n = 1;
    for (size_t i = line_start_; i < pos_; ++i) n += (static_cast<unsigned char>(d_[i]) & 0xC0) != 0x80;
    return n;
  }

  Record ReadRecord() {
    Record rec;
    for (;;) {
      std::string field;
      if (pos_ < d_.size() && d_[pos_] == '"') {
        ReadQuoted(field);
      } else {
        while (pos_ < d_.size() && d_[pos_] != ',' && !AtLineEnd()) {
          if (d_[pos_] == '"') Fault("未用引号括起的字段中出现了引号");
          field += d_[pos_++];
        }
      }
      rec.push_back(std::move(field));
      if (pos_ >= d_.size()) return rec;
      if (d_[pos_] == ',') {
        ++pos_;
        continue;
      }
      SkipLineEnd();
      return rec;
    }
  }

  void ReadQuoted(std::string& field) {
    // A quote left open runs to the end of the file: the place to tell is where it opens.
    const int open_line = line_, open_column = Column();
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= d_.size()) {
        if (first_invalid_ <= pos_) throw NotUTF8Error(record_);
        Fail(open_line, open_column, "引号括起的字段缺少结尾的引号");
      }
      char ch = d_[pos_];
      if (ch == '"') {
        if (pos_ + 1 < d_.size() && d_[pos_ + 1] == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;  // the closing quote
        if (pos_ < d_.size() && d_[pos_] != ',' && !AtLineEnd()) {
          Fault("引号括起的字段在结尾的引号后还有其他字符");
        }
        return;
      }
      if (ch == '\r' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '\n') {
        field += '\n';  // a line break inside a field reads as LF, as typed
        SkipLineEnd();
        continue;
      }
      if (ch == '\n') {
        field += '\n';
        SkipLineEnd();
        continue;
      }
      field += ch;
      ++pos_;
    }
  }

  std::string_view d_;
  size_t first_invalid_ = std::string_view::npos;
  int64_t record_ = 0;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
};

// White space by Unicode at the start of `s` (the UTF-8 encodings of the Zs, Zl, Zp
// characters and of the ASCII and Latin-1 controls counted as space).
bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return true;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.substr(0, w.size()) == w) return true;
  }
  // U+2000 to U+200A
  return s.size() >= 3 && b0 == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
         static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A;
}

}  // namespace

NotUTF8Error::NotUTF8Error(int64_t record)
    : Error(kErrNotUTF8, "record " + std::to_string(record) + " is not UTF-8 text"),
      record_(record) {}

std::vector<Record> ReadAll(std::string_view data) { return Parser(data).All(); }

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(field);
}

Writer::Writer(bool bom) {
  if (bom) out_.append(kBOM);
}

void Writer::Write(const Record& record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) out_ += ',';
    // The file says it is UTF-8: bytes stored that are not go out as U+FFFD.
    std::string sanitized;
    const bool valid = utf8::Valid(record[i]);
    if (!valid) sanitized = utf8::Sanitize(record[i]);
    const std::string& f = valid ? record[i] : sanitized;
    if (!FieldNeedsQuotes(f)) {
      out_ += f;
      continue;
    }
    out_ += '"';
    for (char ch : f) {
      if (ch == '"') out_ += '"';
      out_ += ch;
    }
    out_ += '"';
  }
  out_ += '\n';
}

}  // namespace tamrel::csv
