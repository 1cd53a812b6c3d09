#pragma once
#include <chrono>
#include <optional>
#include <string_view>

#include "internal/utils/timex.hpp"

namespace tamrel::utils {

// A signature stays valid for 90 days after the moment of signing.
inline constexpr std::chrono::seconds kSignatureValidity{7776000};

// True when a signature is present, was signed, and `now` is before its expiry.
bool SignatureValid(std::string_view signature, std::optional<Time> signed_at, Time now);
std::optional<Time> SignatureExpiresAt(std::optional<Time> signed_at);

}  // namespace tamrel::utils
