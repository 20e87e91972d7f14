// Error values for every fallible operation.
//
// An Error is a message plus an optional cause, so a layer can add context
// ("reading the snapshot's file list: <cause>") while callers further up can
// still find a typed detail anywhere in the chain, such as the server's
// answer (APIError) or the operating system's error code (SysError).
// Errors are cheap to copy (shared, immutable) and never thrown.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ombrix {

// A typed detail attached to one link of an error chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A leaf error with a message and, optionally, a detail.
  explicit Error(std::string message, std::shared_ptr<const ErrorDetail> detail = nullptr);

  // "context: cause's message", keeping `cause` reachable.
  static Error wrap(std::string_view context, const Error& cause);
  // An error with its own message and detail whose cause is `cause`.
  static Error chain(std::string message, const Error& cause, std::shared_ptr<const ErrorDetail> detail);

  const std::string& message() const { return rep_->message; }
  const Error* cause() const { return rep_->cause.get(); }
  const ErrorDetail* detail() const { return rep_->detail.get(); }

  // The first detail of type T in this error or any of its causes.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
  return std::unexpected(Error::wrap(context, cause));
}

// An operating-system failure, kept apart so callers can tell "not found"
// and "access denied" from other failures without parsing texts.
class SysError : public ErrorDetail {
 public:
  enum class Kind { notFound, accessDenied, exists, noSpace, other };
  SysError(Kind kind, long code) : kind(kind), code(code) {}
  Kind kind;
  long code;  // errno on POSIX, GetLastError() on Windows
};

inline bool isSysKind(const Error& e, SysError::Kind kind) {
  auto* s = e.find<SysError>();
  return s != nullptr && s->kind == kind;
}

}  // namespace ombrix
