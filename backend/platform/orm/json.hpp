#pragma once
// The JSON form of records: members in declared order under their JSON names, hidden
// columns left out, decimals as bare numbers, times in RFC 3339 in the local zone
// (null when optional and unset).
//
// And the tolerant binder of request bodies: members present are stored, members absent
// leave the record's value; decimals accept a number, a quoted number or null (null
// leaves the value). The binder needs Boost.JSON: include json_bind.hpp where bodies
// are read.
#include <string>

#include "platform/json/writer.hpp"
#include "platform/orm/table.hpp"

namespace tamrel::orm {

// "2025-03-01T09:30:05.042+08:00" in the process's local zone ("Z" when it is UTC);
// the zero time (unset) gives "0001-01-01T00:00:00Z".
std::string FormatRfc3339(Time t);

// The members of the record, without the braces (for replies that add members).
void WriteMembers(json::Writer& w, const TableDesc& t, const void* rec);
// The record as one JSON object.
void WriteRecord(json::Writer& w, const TableDesc& t, const void* rec);

template <typename T>
void WriteJson(json::Writer& w, const T& rec) {
  WriteRecord(w, T::Schema(), &rec);
}
template <typename T>
std::string ToJson(const T& rec) {
  json::Writer w;
  WriteRecord(w, T::Schema(), &rec);
  return w.Take();
}

}  // namespace tamrel::orm
