#include "platform/sql/error.hpp"

#include <algorithm>
#include <cctype>

namespace tamrel::sql {

bool IsUniqueViolation(const std::exception& e) {
  if (auto* te = dynamic_cast<const Error*>(&e)) {
    // A server error decides by its code alone, whatever its text says.
    for (const Error* cur = te; cur != nullptr; cur = cur->cause().get()) {
      if (cur->kind() == &kErrUniqueViolation) return true;
      if (cur->kind() == &kErrServer) return false;
    }
  }
  std::string text = e.what();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("unique constraint failed") != std::string::npos ||
         text.find("must be unique") != std::string::npos;
}

bool IsDatabaseError(const std::exception& e) {
  if (dynamic_cast<const DbError*>(&e) != nullptr) return true;
  return errors::Is(e, kErrDatabase) || errors::Is(e, kErrServer) ||
         errors::Is(e, kErrUniqueViolation);
}

bool IsUniqueViolation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return IsUniqueViolation(ex);
  } catch (...) {
    return false;
  }
}

}  // namespace tamrel::sql
