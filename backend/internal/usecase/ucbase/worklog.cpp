/*
 * Scans the rows twice into one list, so a name taken from a principal row is skipped when the
 * second scan meets it.
 */
#include "internal/usecase/ucbase/worklog.hpp"

#include <algorithm>

#include "internal/utils/text.hpp"

namespace tamrel::ucbase {

std::vector<std::string> WorkLogSigners(const std::vector<model::WorkLogTask>& tasks) {
  std::vector<std::string> out;
  auto take = [&](bool principal) {
    for (const model::WorkLogTask& t : tasks) {
      // Any other duty type, even an empty one, waits for the second scan.
      if ((t.duty_type == "principal") != principal) continue;
      std::string name(utils::TrimSpace(t.operator_name));
      if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
      out.push_back(std::move(name));
    }
  };
  take(true);
  take(false);
  return out;
}

}  // namespace tamrel::ucbase
