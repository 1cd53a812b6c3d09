/*
 * Writes records as JSON from their table description instead of code per record type: WriteRecord
 * adds the braces, WriteMembers walks the columns and picks the writer call by column kind, and
 * times go through FormatRfc3339. The record arrives as an untyped pointer, so the description
 * passed with it must belong to that record's own type, or Field would read its memory wrongly.
 */
#include "platform/orm/json.hpp"

#include "platform/sql/value.hpp"

namespace tamrel::orm {

std::string FormatRfc3339(Time t) {
  // Time{} is the clock's epoch but stands for "unset" here, so 1970-01-01T00:00:00Z itself is
  // written as year 1, while one second later is written normally.
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  std::string s = sql::FormatTime(t, sql::LocalOffset(t));
  if (auto sp = s.find(' '); sp != std::string::npos) s[sp] = 'T';
  // Only a zero offset is shortened: "05+00:00" becomes "05Z", while "05+08:00" stays.
  if (s.size() >= 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) s.replace(s.size() - 6, 6, "Z");
  return s;
}

void WriteMembers(json::Writer& w, const TableDesc& t, const void* rec) {
  for (const auto& c : t.columns()) {
    if (c.hidden || !c.Mapped()) continue;
    w.Key(c.json);
    switch (c.kind) {
      case Kind::kInt:
        w.Int(Field<int>(rec, c));
        break;
      case Kind::kInt64:
        w.Int(Field<int64_t>(rec, c));
        break;
      case Kind::kUint64:
        w.Uint(Field<uint64_t>(rec, c));
        break;
      case Kind::kBool:
        w.Bool(Field<bool>(rec, c));
        break;
      case Kind::kDouble:
        w.Double(Field<double>(rec, c));
        break;
      case Kind::kString:
        w.String(Field<std::string>(rec, c));
        break;
      case Kind::kLongText:
        w.String(Field<LongText>(rec, c));
        break;
      case Kind::kDecimal:
        decimal::WriteJson(w, Field<Decimal>(rec, c));
        break;
      case Kind::kTime:
        w.String(FormatRfc3339(Field<Time>(rec, c)));
        break;
      case Kind::kOptInt64:
        // The key is already written at this point, so an empty optional must still write a value
        // to keep the JSON well formed.
        if (const auto& v = Field<std::optional<int64_t>>(rec, c))
          w.Int(*v);
        else
          w.Null();
        break;
      case Kind::kOptUint64:
        if (const auto& v = Field<std::optional<uint64_t>>(rec, c))
          w.Uint(*v);
        else
          w.Null();
        break;
      case Kind::kOptString:
        if (const auto& v = Field<std::optional<std::string>>(rec, c))
          w.String(*v);
        else
          w.Null();
        break;
      case Kind::kOptTime:
        if (const auto& v = Field<std::optional<Time>>(rec, c)) {
          w.String(FormatRfc3339(*v));
        } else {
          w.Null();
        }
        break;
      case Kind::kOptDecimal:
        if (const auto& v = Field<std::optional<Decimal>>(rec, c)) {
          decimal::WriteJson(w, *v);
        } else {
          w.Null();
        }
        break;
      case Kind::kNone:
        break;
    }
  }
}

void WriteRecord(json::Writer& w, const TableDesc& t, const void* rec) {
  w.BeginObject();
  WriteMembers(w, t, rec);
  w.EndObject();
}

}  // namespace tamrel::orm
