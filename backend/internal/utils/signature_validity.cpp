/*
 * Both functions take the expiry as signing time plus kSignatureValidity; at that exact instant
 * the signature no longer counts as valid.
 */
#include "internal/utils/signature_validity.hpp"

namespace tamrel::utils {

bool SignatureValid(std::string_view signature, std::optional<Time> signed_at, Time now) {
  return !signature.empty() && signed_at.has_value() && now < *signed_at + kSignatureValidity;
}

std::optional<Time> SignatureExpiresAt(std::optional<Time> signed_at) {
  if (!signed_at) return std::nullopt;
  return *signed_at + kSignatureValidity;
}

}  // namespace tamrel::utils
