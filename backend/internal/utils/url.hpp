#pragma once
#include <string>
#include <string_view>

namespace tamrel::utils {

// A service's base address without surrounding white space, trailing "/" and one
// trailing "/api/v1", so that addresses written with or without the API prefix give the
// same request paths.
std::string NormalizeBaseURL(std::string_view url);

}  // namespace tamrel::utils
