/*
 * Builds errors on a shared Rep: wrapping puts the context before the cause's message, so "open"
 * around "denied" reads "open: denied", and attaches the cause itself.
 */
#include "util/error.h"

namespace ombrix {

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, std::move(detail)})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message());
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->cause = std::make_shared<const Error>(cause);
  e.rep_ = std::move(rep);
  return e;
}

}  // namespace ombrix
