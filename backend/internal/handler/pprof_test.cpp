/*
 * Drives the profiling routes through an in-memory router and checks status, plain-text body and
 * route table. The fixture registers the group under "/api/v1" with a gate of its own that reads a
 * flag on each request, so one test can be served first and refused later without registering
 * again. The last test goes further: it takes a real CPU profile while a thread computes and hands
 * the bytes, with this program's own file, to google-pprof.
 */
#include "internal/handler/pprof.hpp"

#include <gtest/gtest.h>

#include "platform/testing/shell.hpp"
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/constants/errcode.hpp"
#include "internal/response/response.hpp"
#include "platform/http/testing.hpp"

namespace tamrel::handler {
namespace {

class PprofTest : public ::testing::Test {
 protected:
  // The gate step captures the fixture and reads allow_ when a request comes, not at registration;
  // changing the flag later therefore takes effect on the next Get.
  void SetUp() override {
    registerPprof(router_.Prefix("/api/v1"), {"requireSystemConfig", [this](http::Context& c) {
                                                 if (!allow_) {
                                                   response::Fail(c, constants::kCodeForbidden);
                                                   // Fail only writes the reply; Abort keeps the
                                                   // profiling step behind the gate from running and
                                                   // adding to it.
                                                   c.Abort();
                                                 }
                                               }});
  }
  http::testing::Result Get(const std::string& path) {
    return http::testing::Get(router_, "/api/v1/debug/pprof" + path);
  }
  http::Router router_;
  bool allow_ = true;
};

TEST_F(PprofTest, ElevenRoutesBehindTheGate) {
  int count = 0;
  for (const auto& r : router_.Routes()) {
    EXPECT_EQ(r.path.rfind("/api/v1/debug/pprof/", 0), 0u) << r.path;
    // An ASSERT and not an EXPECT, because front() on an empty list of steps is undefined.
    ASSERT_FALSE(r.steps.empty());
    EXPECT_EQ(r.steps.front(), "requireSystemConfig") << r.path;
    ++count;
  }
  EXPECT_EQ(count, 11);
  allow_ = false;
  // "/trace" is in the list on purpose: with the gate open it answers 404, so the 403 here shows
  // that the gate runs before the profile name is looked at.
  for (const char* p : {"/", "/profile?seconds=1", "/heap", "/symbol", "/threads", "/trace"}) {
    auto res = Get(p);
    EXPECT_EQ(res.status, 403) << p;
    EXPECT_EQ(res.body, R"({"code":10003,"data":{},"message":"无访问权限"})") << p;
  }
  // Another method on a profiling path matches no route.
  http::testing::Call put;
  put.method = "PUT";
  put.target = "/api/v1/debug/pprof/heap";
  // An empty route name means that nothing matched, although the same path is registered for GET.
  EXPECT_EQ(http::testing::Do(router_, put).route, "");
}

TEST_F(PprofTest, ProfilesThisPlatformOffers) {
  auto index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href='heap'"), std::string::npos);
  for (const char* p : {"/trace", "/allocs", "/threadcreate", "/block", "/mutex"}) {
    auto res = Get(p);
    EXPECT_EQ(res.status, 404) << p;
    EXPECT_EQ(res.body, "Unknown profile\n") << p;
  }
  auto heap = Get("/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("# in use bytes: "), std::string::npos);
  EXPECT_NE(heap.body.find("<malloc version="), std::string::npos);
  auto threads = Get("/threads");
  EXPECT_EQ(threads.status, 200);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(threads.body.rfind("threads: ", 0), 0u);
  // The thread running this test is alive during the request, so its kernel thread id must begin
  // one of the lines after the heading.
  EXPECT_NE(threads.body.find(fmt::format("\n{} ", ::gettid())), std::string::npos) << threads.body;
}

TEST_F(PprofTest, SymbolLookupByQueryAndBody) {
  const auto addr = reinterpret_cast<uintptr_t>(&::getpid);
  // The "#" in the format adds the "0x" prefix: 4096 would become "0x1000". The reply repeats the
  // address in this form.
  const std::string hex = fmt::format("{:#x}", addr);
  auto get = Get("/symbol");
  EXPECT_EQ(get.body, "num_symbols: 1\n");
  // Of the three joined items only the first gives a line; "zz" is no number and address 0 has no
  // symbol. That is why the POST below, with the one address alone, must return the same body.
  auto q = Get("/symbol?" + hex + "+zz+0x0");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body.rfind("num_symbols: 1\n" + hex + " ", 0), 0u) << q.body;
  EXPECT_NE(q.body.find("getpid"), std::string::npos) << q.body;
  http::testing::Call post;
  post.method = "POST";
  post.target = "/api/v1/debug/pprof/symbol";
  post.body = hex + "\n";
  auto p = http::testing::Do(router_, post);
  EXPECT_EQ(p.body, q.body);
  EXPECT_EQ(router_.BodyLimit("POST", "/api/v1/debug/pprof/symbol"), kSymbolBodyLimit);
}

// A two-second CPU profile taken while a thread burns CPU, read by google-pprof.
TEST_F(PprofTest, CPUProfileReadByGooglePprof) {
  if (::access("/usr/bin/google-pprof", X_OK) != 0) GTEST_SKIP() << "no google-pprof";
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::thread burner([&] {
    uint64_t x = 1;
    while (!stop.load(std::memory_order_relaxed)) {
      // Unsigned arithmetic wraps by definition, so the loop may run for any time. Storing x into
      // the atomic keeps the work from being optimised away.
      for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
      sink.store(x, std::memory_order_relaxed);
    }
  });
  // A second one at the same time is refused by the profiler.
  std::thread second([&] {
    // 300 ms lets the two-second profile below start first, and leaves it running when this
    // request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto busy = Get("/profile?seconds=1");
    EXPECT_EQ(busy.status, 500);
    EXPECT_EQ(busy.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  });
  // Blocks this thread while the profile is taken; the burner must run all that time, so stop is
  // set only afterwards.
  auto res = Get("/profile?seconds=2");
  stop = true;
  // Both joins come before the first ASSERT: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the program.
  burner.join();
  second.join();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Disposition"), "attachment; filename=\"profile\"");
  ASSERT_GT(res.body.size(), 40u);
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  std::string file = ::testing::TempDir() + "/tamrel-cpu-" + std::to_string(::getpid()) + ".prof";
  std::ofstream(file, std::ios::binary) << res.body;
  // The profile holds addresses, so google-pprof needs the running program's file to turn them
  // into names.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  auto [rc, out] =
      tamrel::testing::RunCommand("/usr/bin/google-pprof --text " + exe + " " + file + " 2>&1");
  std::filesystem::remove(file);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
  // The burning thread is named from the test program's symbol table.
  EXPECT_NE(out.find("std::thread"), std::string::npos) << out;
}

}  // namespace
}  // namespace tamrel::handler
