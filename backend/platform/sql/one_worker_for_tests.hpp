#pragma once
// For tests of waits on fibers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/base/fiber.hpp"

namespace tamrel::sql {

// A worker of one thread, as the server's are: the fibers posted to it run in turn on the
// thread that calls Run, each until it finishes or gives the thread back; a fiber woken
// from elsewhere is posted again.
class OneWorker {
 public:
  ~OneWorker() { Run(); }
  void Start(std::function<void()> fn) {
    auto* f = new Fiber(std::move(fn));
    f->SetResume([this](Fiber* g) { Post(g); });
    Post(f);
  }
  // Runs what is posted until nothing is.
  void Run() {
    for (;;) {
      Fiber* f = nullptr;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        f = queue_.front();
        queue_.pop_front();
      }
      if (f->Run()) delete f;
    }
  }
  // Waits for a fiber to be posted (the bound is for a broken build only).
  bool AwaitPost() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
  }

 private:
  void Post(Fiber* f) {
    std::lock_guard lock(mu_);
    queue_.push_back(f);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fiber*> queue_;
};

}  // namespace tamrel::sql
