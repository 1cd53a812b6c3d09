#pragma once
// Field positions of the 512-byte ustar header block, shared by the writer and reader.
#include <cstddef>

namespace tamrel::tar::block {

inline constexpr size_t kSize = 512;

struct Field {
  size_t offset, length;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kFileSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr size_t kTypeflag = 156;
inline constexpr Field kLinkName{157, 100};
inline constexpr Field kMagic{257, 8};  // magic and version together
inline constexpr Field kDevMajor{329, 8};
inline constexpr Field kDevMinor{337, 8};
inline constexpr Field kPrefix{345, 155};

// Largest value an octal field of `length` bytes holds (length - 1 digits).
constexpr unsigned long long MaxOctal(size_t length) { return (1ULL << (3 * (length - 1))) - 1; }

// Sum of the block's bytes with the checksum field counted as spaces.
inline unsigned long long Checksum(const unsigned char* b) {
  unsigned long long sum = 0;
  for (size_t i = 0; i < kSize; ++i) {
    bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    sum += in_field ? ' ' : b[i];
  }
  return sum;
}

}  // namespace tamrel::tar::block
