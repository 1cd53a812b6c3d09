#pragma once
// Hand-written signatures travel as PNG data URLs: "data:image/png;base64," followed by
// the standard base64 of a PNG file. Only the PNG file signature is examined.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace tamrel::utils {

// Every data-URL failure carries this kind (also when its text says more).
inline const ErrorKind kErrInvalidPNGDataURL{"签名必须是 PNG 格式的 data URL"};

// Largest decoded signature image accepted by ValidateSignature (512 KiB).
inline constexpr int64_t kMaxSignatureBytes = 524288;

// An empty text is valid (no signature given). `max_bytes` <= 0 means no limit.
// Throws tamrel::Error of kind kErrInvalidPNGDataURL.
void ValidatePNGDataURL(std::string_view text, int64_t max_bytes);
// ValidatePNGDataURL with kMaxSignatureBytes.
void ValidateSignature(std::string_view text);
// The PNG bytes; an empty text is refused; no size limit.
std::string DecodePNGDataURL(std::string_view text);

}  // namespace tamrel::utils
