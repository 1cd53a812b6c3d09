/*
 * Checks the order of signers and the dropping of repeats, on rows that set just a name and a duty
 * type.
 */
#include "internal/usecase/ucbase/worklog.hpp"

#include <gtest/gtest.h>

namespace tamrel::ucbase {
namespace {

model::WorkLogTask Task(std::string op, std::string duty) {
  model::WorkLogTask t;
  t.operator_name = std::move(op);
  t.duty_type = std::move(duty);
  return t;
}

TEST(WorkLogSignersTest, PrincipalsFirstEachPersonOnce) {
  // A's collaborator row stands first, yet the principal scan takes B and then A; the second scan
  // skips A as already listed and adds C.
  EXPECT_EQ(WorkLogSigners({Task("A", "collaborator"), Task("B", "principal"), Task("A", "principal"),
                            Task("C", "collaborator")}),
            (std::vector<std::string>{"B", "A", "C"}));
  // blanks around a name and empty operators; names are compared exactly
  EXPECT_EQ(WorkLogSigners({Task(" A ", "principal"), Task("B", "collaborator"), Task("A", ""),
                            Task("  ", "collaborator"), Task("a", "collaborator")}),
            (std::vector<std::string>{"A", "B", "a"}));
  EXPECT_TRUE(WorkLogSigners({}).empty());
}

}  // namespace
}  // namespace tamrel::ucbase
