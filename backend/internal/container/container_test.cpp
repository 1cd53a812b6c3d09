#include "internal/container/container.hpp"

#include <gtest/gtest.h>

#include "internal/logger/logger.hpp"

namespace tamrel::container {
namespace {

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetSink([](std::string_view) {});
    // No schema: building the components must not touch the database.
    db_ = sql::DB::Open("sqlite", ":memory:");
    cfg_.jwt.secret = "0123456789abcdef0123456789abcdef";
  }
  void TearDown() override { logger::SetSink(nullptr); }

  std::unique_ptr<sql::DB> db_;
  config::Config cfg_;
};

TEST_F(ContainerTest, EveryHandlerSetIsBuiltOnceOverSharedUseCases) {
  auto c = Build(*db_, cfg_);
  const handler::RouterDeps& deps = c->router_deps();
  ASSERT_NE(deps.auth, nullptr);
  ASSERT_NE(deps.export_handler, nullptr);
  ASSERT_NE(deps.upload, nullptr);
  ASSERT_NE(deps.approval_flow, nullptr);
  ASSERT_NE(deps.approval, nullptr);
  ASSERT_NE(deps.code_rule, nullptr);
  ASSERT_NE(deps.form_config, nullptr);
  ASSERT_NE(deps.form_gate, nullptr);
  // one authentication use case (one login limiter) for the account routes and the gates
  EXPECT_EQ(&deps.auth->usecase(), &c->authn());
  EXPECT_EQ(&deps.auth->usecase().limiter(), &c->authn().limiter());
  EXPECT_EQ(&c->db(), db_.get());
  EXPECT_EQ(&c->config(), &cfg_);
  // the handed-out references stay those of this container
  EXPECT_EQ(&c->router_deps(), &deps);
}

TEST_F(ContainerTest, EngineServesTheBuiltComponents) {
  Engine e = NewEngine(*db_, cfg_);
  ASSERT_NE(e.components, nullptr);
  ASSERT_NE(e.router, nullptr);
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/api/v1/auth/login"},      {"GET", "/api/v1/auth/me"},
               {"POST", "/api/v1/exports/xlsx"},    {"POST", "/api/v1/upload"},
               {"GET", "/api/v1/debug/pprof/heap"}, {"GET", "/health"},
               {"GET", "/api/v1/approval-flows/1"}, {"POST", "/api/v1/approvals/1/act"}};
  for (const auto& k : cases) {
    EXPECT_NE(e.router->Lookup(k.method, k.path).route, nullptr) << k.method << " " << k.path;
  }
  // two engines are two sets of components: nothing is shared through globals
  Engine other = NewEngine(*db_, cfg_);
  EXPECT_NE(&other.components->authn(), &e.components->authn());
}

}  // namespace
}  // namespace tamrel::container
