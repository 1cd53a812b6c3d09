#pragma once
// The error of rejected user input, apart from the rest of the toolkit so that the file
// readers below it need nothing of the database layer.
#include <string>

#include "platform/base/error.hpp"

namespace tamrel::ucbase {

// The kind of every ValidationError; it survives Error::Wrap, so a wrapped validation
// error is still recognised.
inline const ErrorKind kErrValidation{"validation error"};

// Rejected user input. Its text is exactly the Chinese message for the user.
class ValidationError : public Error {
 public:
  explicit ValidationError(std::string msg) : Error(kErrValidation, std::move(msg)) {}
  const std::string& msg() const { return message(); }
};

}  // namespace tamrel::ucbase
