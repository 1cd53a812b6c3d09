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
// the same code. Such a row has no owner. Beside them, the reservations of codes that a
// long transaction drew ahead, while its block is in use (ucbase::CodeBlock,
// coderulecrud::CodeBlock): a row named after a numbering, a year and a sequence stands
// for that year's codes up to the sequence, one named after a table and a code for that
// code. A reservation names its owner, the block that made it, whose own row (named as
// the owner, owning itself) carries the time, on the database's clock in seconds since
// 1970, until which the block counts as running; the block moves it on while it runs
// (ucbase::ReservationOwner).
struct CodeLock {
  std::string name;
  std::string owner;  // empty: a numbering's row, or a reservation made without an owner
  int64_t lapses_at = 0;  // an owner's row: its time

  static const orm::Table<CodeLock>& Schema();
};

}  // namespace tamrel::model
