#pragma once
// The claims of a verified token as a Boost.JSON object. Kept apart from jwt.hpp so that
// code which only signs or checks tokens does not pull in Boost.JSON.
#include <boost/json/object.hpp>

#include "platform/crypto/jwt.hpp"

namespace tamrel::crypto {

boost::json::object ClaimsObject(const VerifiedJwt& token);

}  // namespace tamrel::crypto
