#include "platform/power.h"

namespace ombrix {

// Nothing to ask: see power.h.
void holdSystemAwake(bool) {}

}  // namespace ombrix
