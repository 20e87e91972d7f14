// The guard's bookkeeping: the outermost guard of a thread asks the
// platform, and the threads that hold are counted.
#include "platform/power.h"

#include <atomic>

namespace ombrix {
namespace {

thread_local int guardsOfThisThread = 0;
std::atomic<int> holders{0};

}  // namespace

KeepAwake::KeepAwake() {
  if (guardsOfThisThread++ > 0) return;
  holdSystemAwake(true);
  ++holders;
}

KeepAwake::~KeepAwake() {
  if (--guardsOfThisThread > 0) return;
  holdSystemAwake(false);
  --holders;
}

int keepAwakeHolders() { return holders; }

}  // namespace ombrix
