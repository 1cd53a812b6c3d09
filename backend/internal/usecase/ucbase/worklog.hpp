#pragma once
// The people who sign a work log: its operators.
#include <string>
#include <vector>

#include "internal/model/work_log.hpp"

namespace tamrel::ucbase {

// The distinct trimmed non-empty operators of the rows, those of principal rows first,
// each group in row order.
std::vector<std::string> WorkLogSigners(const std::vector<model::WorkLogTask>& tasks);

}  // namespace tamrel::ucbase
