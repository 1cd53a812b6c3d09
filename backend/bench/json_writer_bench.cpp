// The JSON writer's strings against a plain copy of the same bytes (the reference, in the
// same run): ASCII texts, Chinese texts, and texts with escapes, as replies hold them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/json/writer.hpp"

namespace {

// Measures how fast strings are appended as JSON, next to a plain quoted copy of the same texts.
// Texts builds 6,000 strings of one kind before the timing, and Run appends them all to one buffer
// per iteration. Any kind other than "ascii" or "chinese" gives the texts with escapes.
std::vector<std::string> Texts(const std::string& kind) {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    if (kind == "ascii") {
      out.push_back("PRJ-2026-" + n);
      out.push_back("2026-03-" + n + "T08:00:00+08:00");
      out.push_back("voucher " + n + " posted by clerk, batch B" + n);
    } else if (kind == "chinese") {
      out.push_back("研发项目第" + n + "号：新材料工艺验证");
      out.push_back("研发支出-费用化支出-人员人工费用");
      out.push_back("计提" + n + "月工资及社保，项目组全体研发人员");
    } else {  // mixed, with escapes
      out.push_back("项目<" + n + "> & \"测试\"\n第二行");
      out.push_back("A&B 公司 / R&D-" + n);
      out.push_back("路径\\目录\t" + n);
    }
  }
  return out;
}

void Run(benchmark::State& state, const std::string& kind, bool writer) {
  const std::vector<std::string> texts = Texts(kind);
  // Counts the input bytes without quotes or escapes, so the writer and the copy are rated on the
  // same amount.
  size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity in practice, so later iterations measure appending
    // rather than allocation.
    out.clear();
    for (const std::string& t : texts) {
      if (writer) {
        tamrel::json::AppendString(out, t);
      } else {
        // The copy adds the quotes too, leaving the escape handling as the difference in work.
        out.push_back('"');
        out.append(t);
        out.push_back('"');
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK_CAPTURE(Run, ascii_copy, std::string("ascii"), false);
BENCHMARK_CAPTURE(Run, ascii_writer, std::string("ascii"), true);
BENCHMARK_CAPTURE(Run, chinese_copy, std::string("chinese"), false);
BENCHMARK_CAPTURE(Run, chinese_writer, std::string("chinese"), true);
BENCHMARK_CAPTURE(Run, escapes_copy, std::string("mixed"), false);
BENCHMARK_CAPTURE(Run, escapes_writer, std::string("mixed"), true);

BENCHMARK_MAIN();
