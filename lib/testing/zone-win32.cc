#include "platform/env.h"
#include "testing/zone.h"

namespace ombrix {

ScopedZone::ScopedZone(const std::string& name) : active_(getEnv("TZ") == name) {}
ScopedZone::~ScopedZone() = default;

}  // namespace ombrix
