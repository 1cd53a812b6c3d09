#pragma once
// A process-wide bound on heavy work. Decoding or building a spreadsheet takes memory by
// the hundred megabytes (an upload of a few hundred kilobytes may unpack to the reader's
// limits), so only a few may run at one time; the others wait briefly for a turn and are
// then refused with "服务器繁忙，请稍后重试".
#include <chrono>
#include <semaphore>
#include <string_view>

#include "internal/constants/errcode.hpp"
#include "platform/base/error.hpp"

namespace tamrel::ucbase {

// No turn came free in time. The text is the user's: "服务器繁忙，请稍后重试".
inline const ErrorKind kErrServerBusy{"server busy"};
inline constexpr std::string_view kServerBusyMessage = constants::kServerBusyMessage;

class WorkBudget {
 public:
  static constexpr int kMaxSlots = 64;

  // `slots` pieces of work at one time (1 to kMaxSlots); a caller waits up to `wait`.
  WorkBudget(int slots, std::chrono::milliseconds wait);
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // A turn, given back when it goes out of scope.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : budget_(other.budget_) { other.budget_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class WorkBudget;
    explicit Slot(WorkBudget* budget) : budget_(budget) {}
    WorkBudget* budget_;
  };

  // Waits for a free turn; throws Error(kErrServerBusy, kServerBusyMessage) when none
  // came free within the wait.
  Slot Acquire();

 private:
  std::counting_semaphore<kMaxSlots> free_;
  std::chrono::milliseconds wait_;
};

// The budget of spreadsheet work (reading an uploaded .xlsx, building an export): two at a
// time, waiting up to ten seconds.
WorkBudget& SpreadsheetBudget();

}  // namespace tamrel::ucbase
