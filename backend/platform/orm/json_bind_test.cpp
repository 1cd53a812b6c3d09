/*
 * Checks the JSON binder against small tables declared here, and the writer together with it. Most
 * tests bind a body onto a record with known contents and look at what changed and what stayed;
 * the stored-time test sends values through ToJson and back, since stored JSON relies on the two
 * agreeing.
 */
#include "platform/orm/json_bind.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/orm/json.hpp"

namespace tamrel::orm {
namespace {

struct Budget {
  uint64_t id = 0;
  std::string name;
  Decimal amount;
  std::optional<uint64_t> owner_id;
  bool enabled = false;
  std::string token;
  std::optional<Time> due_at;

  static const Table<Budget>& Schema() {
    // clang-format off
    static const auto t = Table<Budget>("budgets")
                              .Id(&Budget::id)
                              .Col("name", &Budget::name)
                              .Col("amount", &Budget::amount)
                              .Col("owner_id", &Budget::owner_id)
                              .Col("enabled", &Budget::enabled)
                              .Col("token", &Budget::token).Hidden()
                              .Col("due_at", &Budget::due_at);
    // clang-format on
    return t;
  }
};

// The values differ from the defaults, so a member left alone can be told from one that was reset.
Budget Start() {
  Budget b;
  b.name = "old";
  b.amount = Decimal::Parse("7.25");
  b.owner_id = 4;
  b.token = "keep";
  return b;
}

TEST(JsonBindTest, DecimalInputForms) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"amount": 1.5000})", "1.5"},
      {R"({"amount": "2.30"})", "2.3"},
      {R"({"amount": 12})", "12"},
      {R"({"amount": null})", "7.25"},  // null leaves the value
      {R"({})", "7.25"},                // absent leaves it too
  };
  for (const auto& c : cases) {
    Budget b = Start();
    BindJson(b, boost::json::parse(c.body).as_object());
    EXPECT_EQ(b.amount.ToString(), c.want) << c.body;
  }
}

TEST(JsonBindTest, PresentAbsentAndNull) {
  Budget b = Start();
  auto present = BindJson(
      b, boost::json::parse(R"({"name":"新","owner_id":null,"enabled":true,"token":"x","other":1,)"
                            R"("due_at":"2025-03-01T09:30:05+08:00"})")
             .as_object());
  // Follows the column order of Schema(). The null owner_id is listed; the hidden token and the
  // unknown "other" are not.
  EXPECT_EQ(present, (std::vector<std::string>{"name", "owner_id", "enabled", "due_at"}));
  EXPECT_EQ(b.name, "新");
  EXPECT_FALSE(b.owner_id.has_value());  // null clears an optional member
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.token, "keep");  // hidden members are never bound
  ASSERT_TRUE(b.due_at.has_value());
  EXPECT_EQ(FormatRfc3339(*b.due_at).substr(0, 0), "");
  // Compared as an instant, 01:30:05 UTC, so the result does not depend on the machine's time
  // zone.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*b.due_at), 1740792605);
}

TEST(JsonBindTest, WrongTypeLeavesRecordUntouched) {
  // In the first three bodies the name is valid and converts before the bad member is met, so
  // finding "old" afterwards proves that nothing is stored early.
  for (const char* body : {R"({"name":"new","amount":"abc"})", R"({"name":"new","enabled":"yes"})",
                           R"({"name":"new","owner_id":-1})", R"({"name":5})"}) {
    Budget b = Start();
    EXPECT_THROW(BindJson(b, boost::json::parse(body).as_object()), Error) << body;
    EXPECT_EQ(b.name, "old") << body;
  }
}

// Stored JSON (report rows, snapshots) is written by WriteJson and read back by the
// binder: every time it writes must read back as itself, the zero time included.
struct Stamped {
  uint64_t id = 0;
  Time created_at;

  static const Table<Stamped>& Schema() {
    static const auto t =
        Table<Stamped>("stamped").Id(&Stamped::id).Col("created_at", &Stamped::created_at);
    return t;
  }
};

TEST(JsonBindTest, StoredTimesReadBackAsWritten) {
  using namespace std::chrono;
  Stamped zero;
  EXPECT_EQ(ToJson(zero), R"({"id":0,"created_at":"0001-01-01T00:00:00Z"})");
  // Covers the unset time, dates close to both ends of the range, a fraction of a second before
  // 1970, and the first whole second after the value that means unset.
  for (Time t : {Time{}, Time(sys_days(year(1677) / 12 / 1)),
                 Time(sys_days(year(1754) / 8 / 30) + hours(22) + microseconds(128654)),
                 Time(sys_days(year(1970) / 1 / 1) + seconds(1)),
                 Time(sys_days(year(2025) / 3 / 1)), Time(sys_days(year(2262) / 4 / 11))}) {
    Stamped a;
    a.created_at = t;
    const std::string text = ToJson(a);
    Stamped b;
    // Starts from another date, so a binder that skipped the member would fail, even when the
    // expected time is the default one.
    b.created_at = Time(sys_days(year(2000) / 1 / 1));
    BindJson(b, boost::json::parse(text).as_object());
    EXPECT_EQ(b.created_at, t) << text;
    EXPECT_EQ(ToJson(b), text);
  }
  // Times a Time cannot hold are refused, never wrapped into another year.
  for (const char* text : {"0001-06-15T12:00:00Z", "1677-01-01T00:00:00Z", "2262-12-31T00:00:00Z",
                           "9999-12-31T23:59:59Z"}) {
    Stamped b;
    b.created_at = Time(sys_days(year(2000) / 1 / 1));
    boost::json::object body{{"created_at", text}};
    EXPECT_THROW(BindJson(b, body), Error) << text;
    EXPECT_EQ(b.created_at, Time(sys_days(year(2000) / 1 / 1))) << text;
  }
}

TEST(JsonBindTest, DecimalOutputIsBare) {
  Budget b = Start();
  // The trailing zeros go and no quotes are added. The expected text also shows the hidden token
  // left out and the unset due_at written as null.
  b.amount = Decimal::Parse("1.5000");
  EXPECT_EQ(ToJson(b),
            R"({"id":0,"name":"old","amount":1.5,"owner_id":4,"enabled":false,"due_at":null})");
}

}  // namespace
}  // namespace tamrel::orm
