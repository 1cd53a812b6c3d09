/*
 * Runs the flag set over small argument lists, checking the values and leftovers of good input and
 * the error text of bad input.
 */
#include "platform/flags/flags.hpp"

#include <gtest/gtest.h>

#include "platform/base/error.hpp"

namespace tamrel::flags {
namespace {

struct Parsed {
  std::string out;
  int64_t keep = -1;
  bool force = false;
  std::vector<std::string> rest;
};

// The fields start with values such as keep = -1, so a 0 afterwards shows that registration wrote
// the default.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("backup");
  fs.String(&p.out, "out", "", "dir");
  fs.Int(&p.keep, "keep", 0, "n");
  fs.Bool(&p.force, "force", false, "f");
  std::string err;
  fs.Parse(args, &err);
  p.rest = fs.Args();
  return p;
}

TEST(FlagSet, AcceptsBothDashFormsAndBothValueForms) {
  // "extra" ends the flags, so the second -keep stays in the rest and keep remains 3.
  auto p = ParseArgs({"--out=/tmp/x", "-keep", "3", "--force", "extra", "-keep", "9"});
  EXPECT_EQ(p.out, "/tmp/x");
  EXPECT_EQ(p.keep, 3);
  EXPECT_TRUE(p.force);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"extra", "-keep", "9"}));

  p = ParseArgs({"-force=false", "-out", "d"});
  EXPECT_FALSE(p.force);
  EXPECT_EQ(p.out, "d");
  EXPECT_EQ(ParseArgs({}).keep, 0);
}

TEST(FlagSet, RefusesBadInputWithTheFlagList) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--nope"}, {"-keep"}, {"-keep", "x"}, {"-force=maybe"}, {"-h"}, {"-help"}}) {
    FlagSet fs("backup");
    std::string out;
    fs.String(&out, "out", "", "只写到这个目录");
    // Left without a value on purpose of the interface: Int and Bool store the default before
    // anything reads it.
    int64_t keep;
    fs.Int(&keep, "keep", 0, "n");
    bool force;
    fs.Bool(&force, "force", false, "f");
    std::string err;
    EXPECT_THROW(fs.Parse(args, &err), Error) << args[0];
    // The help text must appear for every case, including the two help requests.
    EXPECT_NE(err.find("只写到这个目录"), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace tamrel::flags
