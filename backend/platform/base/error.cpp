/*
 * Builds chains of wrapped errors and searches them for a kind, from the outermost error inwards.
 */
#include "platform/base/error.hpp"

namespace tamrel {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message());
  // The wrapper has no kind of its own; Is finds the cause's kind by following this copy.
  e.cause_ = cause.Clone();
  return e;
}

Error Error::Wrap(std::string_view context, const std::exception& cause) {
  // Keeps the chain when the exception is really an Error; otherwise only its text survives.
  if (auto* te = dynamic_cast<const Error*>(&cause)) return Wrap(context, *te);
  return Error(std::string(context) + ": " + cause.what());
}

namespace errors {

bool Is(const Error& e, const ErrorKind& kind) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause().get()) {
    if (cur->kind() == &kind) return true;
  }
  return false;
}

bool Is(const std::exception& e, const ErrorKind& kind) {
  auto* te = dynamic_cast<const Error*>(&e);
  return te != nullptr && Is(*te, kind);
}

}  // namespace errors
}  // namespace tamrel
