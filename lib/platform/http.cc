#include "platform/http.h"

#include "util/text.h"

namespace ombrix {

std::string HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

}  // namespace ombrix
