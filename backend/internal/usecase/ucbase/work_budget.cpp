#include "internal/usecase/ucbase/work_budget.hpp"

#include <algorithm>
#include <string>

#include "platform/base/outside_wait.hpp"

namespace tamrel::ucbase {

WorkBudget::WorkBudget(int slots, std::chrono::milliseconds wait)
    : free_(std::clamp(slots, 1, kMaxSlots)), wait_(wait) {}

WorkBudget::Slot::~Slot() {
  if (budget_ != nullptr) budget_->free_.release();
}

WorkBudget::Slot WorkBudget::Acquire() {
  if (free_.try_acquire()) return Slot(this);
  bool got;
  {
    // Waiting for another request's turn to end uses no CPU.
    OutsideWait wait;
    got = free_.try_acquire_for(wait_);
  }
  if (!got) throw Error(kErrServerBusy, std::string(kServerBusyMessage));
  return Slot(this);
}

WorkBudget& SpreadsheetBudget() {
  // Two unpacked workbooks at their limits stay well below a gigabyte together.
  static WorkBudget budget(2, std::chrono::seconds(10));
  return budget;
}

}  // namespace tamrel::ucbase
