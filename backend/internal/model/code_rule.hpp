#pragma once
// How the numbers of one kind of business record of one organisation are made.
#include <cstdint>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct CodeRule {
  uint64_t id = 0;
  uint64_t org_id = 0;
  std::string biz_type;
  std::string prefix;
  std::string date_mode;  // JSON "date_format"
  std::string gen_mode = "seq";
  int seq_digits = 0;      // JSON "serial_length"
  std::string reset_mode;  // JSON "reset_cycle"
  std::string separator;
  int64_t current_seq = 0;
  std::string last_reset_key;
  bool enabled = false;
  std::string remark;
  Time created_at;
  Time updated_at;

  static const orm::Table<CodeRule>& Schema();
};

// One row per numbering that draws from the codes already stored (a table, a prefix and
// the organisation it counts in): the drawing transaction locks it before it reads the
// largest code, so that concurrent drawers of that numbering queue instead of drawing
// the same code. The row holds nothing else. Beside it, a row named after the numbering,
// a year and a sequence stands for a block of that year's codes up to that sequence that
// a long transaction drew ahead (ucbase::CodeBlock), while the block is in use.
struct CodeLock {
  std::string name;

  static const orm::Table<CodeLock>& Schema();
};

}  // namespace tamrel::model
