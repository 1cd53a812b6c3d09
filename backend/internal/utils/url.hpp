#pragma once
#include <string>
#include <string_view>

namespace tamrel::utils {

// A service's base address without surrounding white space, trailing "/" and one
// trailing "/api/v1", so that addresses written with or without the API prefix give the
// same request paths.
std::string NormalizeBaseURL(std::string_view url);

// `s` percent-encoded as one URL path segment: letters, digits and -_.~$&+:=@ stay,
// every other byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view s);

// `s` percent-encoded as a URL query component: letters, digits and -_.~ stay, a space
// becomes "+", every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

}  // namespace tamrel::utils
