/*
 * Drives the upgrade Service from start to finish inside a scratch working directory, with a key
 * pair made for the test and a counter in place of the process exit. Offline packages go in
 * through ApplyBundle, online releases come from a local HTTP server through ApplyOnline and
 * Check, and the results are read back from GetStatus and from the pending file on disk. An online
 * apply goes on after the call returns, so its test polls with WaitFor before it looks at the
 * outcome.
 */
#include "internal/upgrade/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/upgrade/upgrade_testing.hpp"
#include "platform/httpclient/test_server.hpp"
#include "platform/testing/temp_dir.hpp"

namespace tamrel::upgrade {
namespace {

using tamrel::testing::WriteFile;
namespace ht = tamrel::httpclient::testing;

// The callbacks handed to the Service capture this fixture, so a Service must be gone before the
// fixture is. The tests keep it in a local variable, which ensures that.
class ServiceTest : public ::testing::Test {
 protected:
  // This variable makes the Service count as managed by a launcher. TearDown unsets it so that the
  // value does not leak into later tests of the process.
  void SetUp() override { ::setenv("TAMREL_LAUNCHER_PID", "4242", 1); }
  void TearDown() override { ::unsetenv("TAMREL_LAUNCHER_PID"); }

  // The key flag feeds key_usable alone; verification uses key_ in either case. A refusal with key
  // = false therefore comes from the flag and not from a bad signature.
  std::unique_ptr<Service> Make(const std::string& source = "", bool key = true) {
    cfg_.upgrade.source = source;
    Service::Options o;
    o.build_version = "v1.1.0";
    o.verify = [this](std::string_view m, std::string_view s) {
      return VerifyManifestWith(key_.public_key, m, s);
    };
    o.key_usable = [key] { return key; };
    // Counting stands in for leaving: a real exit would end the test process.
    o.exit = [this] { exits_++; };
    return std::make_unique<Service>(cfg_, std::move(o));
  }
  // The signature covers exactly the manifest bytes that go into the tar. The path is the same for
  // each call, so a second package replaces the first.
  std::string Package(const std::string& version, const std::string& zip) {
    std::string m = testing::ManifestFor(version, zip);
    std::string path = cwd_.path() + "/x.upgrade";
    WriteFile(path, testing::MakeTar({{"manifest.json", m}, {"manifest.json.sig", key_.Sign(m)},
                                      {"tamrel.zip", zip}}));
    return path;
  }
  // Polls up to 500 times, 10 ms apart, so it gives up after about five seconds and then evaluates
  // cond once more. ASSERT_TRUE leaves this helper but not the calling test.
  void WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(cond());
  }

  testing::ScratchCwd cwd_;
  testing::KeyPair key_;
  config::Config cfg_;
  std::atomic<int> exits_{0};
};

// Returns nullptr both when f throws nothing and when it throws an Error of another kind, so a
// test must compare with a specific kind to prove a refusal. Exceptions that are not an Error pass
// through.
const ErrorKind* KindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    for (const ErrorKind* k : {&kErrNoReleaseKey, &kErrNotManaged, &kErrInProgress}) {
      if (errors::Is(e, *k)) return k;
    }
    return nullptr;
  }
  return nullptr;
}

// The middle case lacks both key and launcher and still expects kErrNoReleaseKey, which fixes the
// order of the two checks.
TEST_F(ServiceTest, ApplyIsRefusedWithoutKeyOrLauncher) {
  struct Case {
    const char* name;
    bool key;
    bool managed;
    const ErrorKind* want;
  } cases[] = {
      {"no key", false, true, &kErrNoReleaseKey},
      {"no key, not managed", false, false, &kErrNoReleaseKey},
      {"not managed", true, false, &kErrNotManaged},
  };
  std::string pkg = Package("v1.2.0", testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0")}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty value must count the same as no launcher.
    if (c.managed) {
      ::setenv("TAMREL_LAUNCHER_PID", "4242", 1);
    } else {
      ::setenv("TAMREL_LAUNCHER_PID", "", 1);
    }
    // The source is not empty, so the missing-source error cannot take the place of the expected
    // refusal.
    auto svc = Make("http://127.0.0.1:1/m.json", c.key);
    EXPECT_EQ(KindOf([&] { svc->ApplyBundle(pkg, "admin"); }), c.want);
    EXPECT_EQ(KindOf([&] { svc->ApplyOnline("admin"); }), c.want);
    EXPECT_EQ(svc->GetStatus().managed, c.managed);
    // A refusal comes before any task is recorded or anything is staged.
    EXPECT_FALSE(svc->GetStatus().task.has_value());
    EXPECT_FALSE(ReadPending().has_value());
  }
  EXPECT_EQ(exits_, 0);
}

TEST_F(ServiceTest, UploadStagesAndHandsOverOrKeepsTheFailure) {
  auto svc = Make();
  Task t;
  // The program sits under bin/ in this zip, but staging wants it at the top level. The call
  // throws, and the failure stays visible as the task's phase and error.
  EXPECT_THROW(t = svc->ApplyBundle(Package("v1.2.0", testing::MakeZip({{"bin/tamrel", "x"}})), "管理员(admin)"),
               Error);
  auto s = svc->GetStatus();
  ASSERT_TRUE(s.task.has_value());
  EXPECT_EQ(s.task->phase, "failed");
  EXPECT_EQ(s.task->error, "package zip has no tamrel");
  EXPECT_EQ(exits_, 0);

  // A failed task does not hold the next one back.
  t = svc->ApplyBundle(Package("v1.2.0", testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0")}})),
                       "管理员(admin)");
  EXPECT_EQ(t.phase, "restarting");
  EXPECT_EQ(t.version, "v1.2.0");
  auto p = ReadPending();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source, "upload");
  EXPECT_EQ(p->requested_by, "管理员(admin)");
  // The exit may come after ApplyBundle has returned, hence the polling.
  WaitFor([&] { return exits_ == 1; });
  // Once restarting, nothing else is staged.
  EXPECT_EQ(KindOf([&] { svc->ApplyBundle("/nonexistent", "x"); }), &kErrInProgress);
}

TEST_F(ServiceTest, OnlineApplyRunsInTheBackgroundAndRefusesASecond) {
  std::string zip = testing::MakeZip({{"tamrel", testing::FakeProgram("v1.2.0")}});
  std::string manifest;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ht::TestServer server([&](const ht::ReceivedRequest& req) {
    if (req.target == "/m.json") return ht::MakeReply(200, {}, manifest);
    if (req.target == "/m.json.sig") return ht::MakeReply(200, {}, key_.Sign(manifest));
    if (req.target == "/p.zip") {
      // Holding back the zip keeps the task in its download phase until the test has looked at the
      // version and tried a second apply.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return ht::MakeReply(200, {}, zip);
    }
    return ht::MakeReply(404, {}, "");
  });
  // The manifest carries the server's own address, which is known once the server exists. The
  // handler therefore captures the string by reference, and it is filled before the first request.
  manifest = testing::ManifestFor("v1.2.0", zip, server.Url("/p.zip"));
  auto svc = Make(server.Url("/m.json"));
  Task t = svc->ApplyOnline("admin");
  EXPECT_EQ(t.phase, "downloading");
  // The call returns before the manifest has been read, so no version is known yet.
  EXPECT_EQ(t.version, "");
  // The version shows up while the zip is still held back, so it comes from the manifest and not
  // from the finished download.
  WaitFor([&] { return svc->GetStatus().task->version == "v1.2.0"; });
  EXPECT_EQ(KindOf([&] { svc->ApplyOnline("admin"); }), &kErrInProgress);
  {
    // Setting the flag under the mutex keeps the handler from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  WaitFor([&] { return svc->GetStatus().task->phase == "restarting"; });
  auto s = svc->GetStatus();
  EXPECT_EQ(s.task->done, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(s.task->total, static_cast<int64_t>(zip.size()));
  ASSERT_TRUE(s.latest.has_value());
  EXPECT_EQ(s.latest->version, "v1.2.0");
  WaitFor([&] { return exits_ == 1; });
  ASSERT_TRUE(ReadPending().has_value());
  EXPECT_EQ(ReadPending()->source, "online");
}

TEST_F(ServiceTest, CheckAndStatusOfTheLatestRelease) {
  // With no source set, Check and ApplyOnline both fail with the same message, and neither leaves
  // a trace in the status.
  auto none = Make();
  try {
    none->Check(Ctx::Background());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kNoSourceMessage);
  }
  try {
    none->ApplyOnline("admin");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kNoSourceMessage);
  }
  auto fresh = none->GetStatus();
  EXPECT_FALSE(fresh.latest || fresh.checked_at || fresh.task);
  EXPECT_TRUE(fresh.history.empty());
  EXPECT_EQ(fresh.platform, "linux-amd64");

  // Check needs nothing but the manifest, so the package can be plain text that is not served at
  // all; the reported size is then 9.
  std::string zip = "zip bytes";
  std::string manifest;
  ht::TestServer server([&](const ht::ReceivedRequest& req) {
    if (req.target == "/m.json") return ht::MakeReply(200, {}, manifest);
    if (req.target == "/m.json.sig") return ht::MakeReply(200, {}, key_.Sign(manifest));
    return ht::MakeReply(404, {}, "");
  });
  // The running build is v1.1.0: an equal or older release is no update, and v1.3.0 is one unless
  // its min_from of v1.2.0 lies above the running version.
  struct Case {
    std::string version, min_from;
    bool available;
    std::string blocked;
  } cases[] = {
      {"v1.1.0", "", false, ""},
      {"v1.0.0", "", false, ""},
      {"v1.3.0", "", true, ""},
      {"v1.3.0", "v1.2.0", false,
       "upgrading to v1.3.0 requires v1.2.0 or newer first; current version is v1.1.0"},
  };
  auto svc = Make(server.Url("/m.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.min_from);
    manifest = testing::ManifestFor(c.version, zip, "http://127.0.0.1:1/p.zip", c.min_from);
    svc->Check(Ctx::Background());
    auto s = svc->GetStatus();
    ASSERT_TRUE(s.latest.has_value());
    EXPECT_EQ(s.latest->version, c.version);
    EXPECT_EQ(s.latest->size, static_cast<int64_t>(zip.size()));
    EXPECT_EQ(s.update_available, c.available);
    EXPECT_EQ(s.latest->blocked, c.blocked);
    EXPECT_TRUE(s.checked_at.has_value());
    EXPECT_EQ(s.check_error, "");
  }
  // A failed check keeps the last release and reports its error.
  manifest = "{}";
  // The handler signs whatever the manifest holds, so "{}" arrives with a matching signature and
  // the check fails on its content.
  EXPECT_THROW(svc->Check(Ctx::Background()), Error);
  auto s = svc->GetStatus();
  EXPECT_NE(s.check_error, "");
  ASSERT_TRUE(s.latest.has_value());
  EXPECT_EQ(s.latest->version, "v1.3.0");
}

}  // namespace
}  // namespace tamrel::upgrade
