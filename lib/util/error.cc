#include "util/error.h"

namespace ombrix {

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, std::move(detail)})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  return chain(std::string(context) + ": " + cause.message(), cause, nullptr);
}

Error Error::chain(std::string message, const Error& cause, std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(message), std::move(detail));
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->cause = std::make_shared<const Error>(cause);
  e.rep_ = std::move(rep);
  return e;
}

}  // namespace ombrix
