#pragma once
// The tolerant binder of request bodies onto records (see json.hpp).
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "platform/orm/table.hpp"

namespace tamrel::orm {

// Stores the members of `body` that name a mapped column (by JSON name) into the
// record and gives the names of the columns that were present. Hidden columns and
// unknown members are ignored. A member of the wrong type throws tamrel::Error naming
// the member, and the record is then left as it was.
std::vector<std::string> BindMembers(const TableDesc& t, void* rec,
                                     const boost::json::object& body);

template <typename T>
std::vector<std::string> BindJson(T& rec, const boost::json::object& body) {
  return BindMembers(T::Schema(), &rec, body);
}

}  // namespace tamrel::orm
