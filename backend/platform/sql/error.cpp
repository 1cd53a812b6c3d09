/*
 * Sorts caught exceptions into the classes callers act on: unique violation, database failure, or
 * a lock conflict worth another try. Unique violations and database errors are also recognised
 * through wrapping, by error kind, whereas IsBusy needs the concrete driver type and so answers
 * false for a wrapped error.
 */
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
  // Reached when no kind in the chain settled the matter, as for a plain std::exception.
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

bool IsBusy(const std::exception& e) {
  if (const auto* s = dynamic_cast<const SqliteError*>(&e)) {
    // The low byte of an extended code is its primary code: 517 & 0xff is 5, 262 & 0xff is 6.
    const int primary = s->code() & 0xff;
    return primary == 5 || primary == 6;  // SQLITE_BUSY, SQLITE_LOCKED
  }
  if (const auto* p = dynamic_cast<const PgError*>(&e)) {
    return p->sqlstate() == "40001" || p->sqlstate() == "40P01";
  }
  if (const auto* m = dynamic_cast<const MysqlError*>(&e)) return m->number() == 1213;
  return false;
}

bool IsUniqueViolation(const std::exception_ptr& e) {
  // No exception means no violation; rethrowing a null pointer would be undefined.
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
