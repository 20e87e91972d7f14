#include <stdlib.h>
#include <time.h>

#include "testing/zone.h"

namespace ombrix {

ScopedZone::ScopedZone(const std::string& name) : active_(true) {
  if (const char* old = getenv("TZ")) old_ = old;
  setenv("TZ", name.c_str(), 1);
  tzset();
}

ScopedZone::~ScopedZone() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace ombrix
