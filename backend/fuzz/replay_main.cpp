// Runs a fuzz target over the files of its corpus without libFuzzer, so that the corpus
// is replayed by every build (the compiler of the normal build cannot instrument for
// libFuzzer). Usage: <program> FILE_OR_DIR...
//
// Every C++ allocation is counted; an input during which more than kMaxAllocBytes are
// held at once fails the run, as libFuzzer's -malloc_limit_mb would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

size_t g_live = 0;
size_t g_peak = 0;

void* Allocate(size_t n) {
  // The size is kept in front of the block so that delete knows what it gives back.
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  g_live += n;
  if (g_live > g_peak) g_peak = g_live;
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}

void Release(void* q) {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  g_live -= *p;
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  size_t worst = 0;
  for (const auto& f : files) {
    std::string data;
    {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      data = ss.str();
    }
    size_t base = g_live;
    g_peak = g_live;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    size_t used = g_peak - base;
    if (used > worst) worst = used;
    if (used > tamrel::fuzz::kMaxAllocBytes) {
      std::fprintf(stderr, "replay: %s held %zu bytes at once, more than %zu\n", f.c_str(), used,
                   tamrel::fuzz::kMaxAllocBytes);
      return 1;
    }
  }
  std::printf("replay: %zu inputs, at most %zu KiB held at once\n", files.size(), worst >> 10);
  return 0;
}
