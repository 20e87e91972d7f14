#include <windows.h>
#include <psapi.h>

#include "testing/memory.h"

namespace ombrix {

int64_t peakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.PeakWorkingSetSize);
}

}  // namespace ombrix
