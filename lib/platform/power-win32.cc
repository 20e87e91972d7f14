#include <windows.h>

#include "platform/power.h"

namespace ombrix {

void holdSystemAwake(bool hold) {
  // Without ES_DISPLAY_REQUIRED: the screen may turn off as usual.
  SetThreadExecutionState(hold ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
}

}  // namespace ombrix
