#pragma once
// Comma-separated values as spreadsheets read and write them.
//
// Reading: a leading UTF-8 byte-order mark is dropped; records end at LF or CRLF; a
// field in double quotes may hold commas, line breaks and doubled quotes ("" for ");
// records may have any number of fields; blank lines are skipped. A quote inside an
// unquoted field, text after a closing quote and a quoted field that never closes are
// errors, with the line and the column (in characters) where the fault is. The text must
// be UTF-8 (after the byte-order mark): a file in another encoding is refused as such,
// naming the record where its first ill-formed byte stands, before any fault after it.
//
// Writing: the byte-order mark first (so spreadsheet programs take the file as UTF-8),
// every record ended by a single LF; a field is quoted when it holds a comma, a quote,
// CR or LF, or begins with white space, its quotes doubled and its line breaks kept;
// bytes that are not UTF-8 are written as U+FFFD, one per maximal invalid subpart.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace tamrel::csv {

using Record = std::vector<std::string>;

inline const ErrorKind kErrParse{"csv parse error"};
inline const ErrorKind kErrNotUTF8{"csv text is not utf-8"};

// A record holds bytes that are not UTF-8.
class NotUTF8Error : public Error {
 public:
  explicit NotUTF8Error(int64_t record);
  // The record's number, 1 for the first (blank lines are not records).
  int64_t record() const { return record_; }

 private:
  int64_t record_;
};

// Every record of `data`. Throws Error of kind kErrParse with a text such as
// `第3行第5列：未用引号括起的字段中出现了引号` (a quote never closed: the place where it
// opens), or NotUTF8Error (kind
// kErrNotUTF8) when a record, or the quoted field that fails, holds bytes that are not
// UTF-8.
std::vector<Record> ReadAll(std::string_view data);

// Collects records into one buffer.
class Writer {
 public:
  // With `bom`, the buffer begins with EF BB BF.
  explicit Writer(bool bom = true);
  void Write(const Record& record);
  // The bytes written so far.
  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Whether the writer quotes the field.
bool FieldNeedsQuotes(std::string_view field);

}  // namespace tamrel::csv
