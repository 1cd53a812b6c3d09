#pragma once
// The one exception type of the system. A failure the caller must handle is thrown as
// tamrel::Error (or a subclass). It may carry a fixed kind, compared by identity, so that
// errors::Is sees a kind through any number of wrappings:
//
//   inline const ErrorKind kErrRecordNotFound{"record not found"};
//   throw Error(kErrRecordNotFound);
//   ...
//   catch (const Error& e) { if (errors::Is(e, kErrRecordNotFound)) ... }
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tamrel {

// A sentinel error kind. Instances are compared by address, never by text.
struct ErrorKind {
  const char* text;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  // Wraps `cause`: the text becomes "<context>: <cause text>" and the kind of the cause
  // stays reachable through errors::Is.
  static Error Wrap(std::string_view context, const Error& cause);
  static Error Wrap(std::string_view context, const std::exception& cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const std::shared_ptr<const Error>& cause() const { return cause_; }

  // A copy of the same type, so that a wrapped cause keeps what its subclass carries
  // (errors::As finds it through Wrap). A subclass with members of its own overrides it.
  virtual std::shared_ptr<const Error> Clone() const {
    return std::make_shared<const Error>(*this);
  }

  virtual ~Error() = default;

 protected:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

namespace errors {

// True when `e` or any error it wraps has the kind `kind`.
bool Is(const Error& e, const ErrorKind& kind);
// Same for any exception; non-tamrel exceptions never match.
bool Is(const std::exception& e, const ErrorKind& kind);

// The outermost error of type T in the chain of `e`, or null.
template <typename T>
const T* As(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->cause().get()) {
    if (auto* t = dynamic_cast<const T*>(cur)) return t;
  }
  return nullptr;
}

}  // namespace errors
}  // namespace tamrel
