#include "internal/handler/bind.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace tamrel::handler {
namespace {

std::string IDList(size_t n) {
  std::string out = R"({"user_ids":[)";
  for (size_t i = 0; i < n; ++i) out += i ? ",7" : "7";
  return out + "]}";
}

// A body's values are counted before it is built: an id list of a megabyte would be
// twelve times that in memory.
TEST(ParseObject, ValueCountIsBounded) {
  boost::json::object o;
  // The object, the array and its ids.
  ASSERT_TRUE(parseObject(IDList(kJSONMaxValues - 2), &o));
  std::vector<uint64_t> ids;
  ASSERT_TRUE(readIDs(o, "user_ids", &ids));
  EXPECT_EQ(ids.size(), kJSONMaxValues - 2);
  EXPECT_FALSE(parseObject(IDList(kJSONMaxValues - 1), &o));

  std::string empties = R"({"a":[)";
  while (empties.size() < kJSONBodyLimit - 4) empties += "[],";
  empties += "[]]}";
  EXPECT_FALSE(parseObject(empties, &o));
  EXPECT_FALSE(parseObject("[1]", &o));
  EXPECT_TRUE(parseObject(R"({"a":[[],{}]})", &o));
}

}  // namespace
}  // namespace tamrel::handler
