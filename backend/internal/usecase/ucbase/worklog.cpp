#include "internal/usecase/ucbase/worklog.hpp"

#include <algorithm>

#include "internal/utils/text.hpp"

namespace tamrel::ucbase {

std::vector<std::string> WorkLogSigners(const std::vector<model::WorkLogTask>& tasks) {
  std::vector<std::string> out;
  auto pass = [&](bool principal) {
    for (const model::WorkLogTask& t : tasks) {
      if ((t.duty_type == "principal") != principal) continue;
      std::string_view name = utils::TrimSpace(t.operator_name);
      if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
      out.emplace_back(name);
    }
  };
  pass(true);
  pass(false);
  return out;
}

}  // namespace tamrel::ucbase
