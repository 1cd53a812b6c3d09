#pragma once
// Many calls released at one moment, for the tests of what concurrent requests do to
// each other (queueing for a lock, drawing numbers, refusing a taken name).
#include <exception>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tamrel::ucbase::testing {

template <typename T>
struct AtOnceResults {
  std::vector<T> values;              // what call i returned, at i (a value-initialised T where it threw)
  std::vector<std::string> failures;  // the texts of what the calls threw, in no order
};

// Runs fn(0) ... fn(n - 1), each on a thread of its own, all of them released together
// once every thread has started.
template <typename F>
auto AtOnce(int n, F&& fn) -> AtOnceResults<std::invoke_result_t<F&, int>> {
  using T = std::invoke_result_t<F&, int>;
  static_assert(!std::is_same_v<T, bool>, "the threads write the elements of one vector");
  AtOnceResults<T> out;
  out.values.resize(static_cast<size_t>(n));
  std::mutex failures_mu;
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        out.values[static_cast<size_t>(i)] = fn(i);
      } catch (const std::exception& e) {
        std::lock_guard lock(failures_mu);
        out.failures.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace tamrel::ucbase::testing
