#pragma once
// The people who must sign a work log.
#include <string>
#include <vector>

#include "internal/model/work_log.hpp"

namespace tamrel::ucbase {

// The distinct trimmed operators of the task rows, empty ones skipped: first those of
// the principal rows, then those of the others, each in row order.
std::vector<std::string> WorkLogSigners(const std::vector<model::WorkLogTask>& tasks);

}  // namespace tamrel::ucbase
