#pragma once
// What every fuzz target shares: the input as text, and the bound on what one input may
// make the code under test allocate. The replay driver (replay_main.cpp) and libFuzzer's
// -malloc_limit_mb both hold the targets to it.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamrel::fuzz {

// Peak bytes allocated while one input runs. The targets read with limits a few times
// smaller than the server's, so that this bound says "within the limits", not "within
// a gigabyte".
inline constexpr size_t kMaxAllocBytes = size_t{256} << 20;

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tamrel::fuzz
