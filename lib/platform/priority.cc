// Which threads are in background mode: the platforms lower a thread, this
// remembers it and hands it on to the threads it starts.
#include "platform/priority.h"

namespace ombrix {
namespace {

thread_local bool inBackground = false;

}  // namespace

Status enterBackgroundMode() {
  if (inBackground) return {};
  if (auto s = lowerThisThread(); !s) return s;
  inBackground = true;
  return {};
}

bool inBackgroundMode() { return inBackground; }

std::function<void()> atThisPriority(std::function<void()> work) {
  if (!inBackground) return work;
  return [work = std::move(work)] {
    // A thread that cannot be lowered still does its work.
    (void)enterBackgroundMode();
    work();
  };
}

}  // namespace ombrix
