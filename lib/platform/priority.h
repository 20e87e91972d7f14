// Background priority for work that nobody sits waiting for (the backups of
// the service and of `run`), so that the machine stays responsive to its
// user while it goes on: the processor and the disk serve this work only
// when nothing else asks for them. Priority is a thread's own: the threads
// that walk, read, compress and upload are lowered, while the loop that
// answers the service manager and carries out web restores keeps normal
// priority.
#pragma once

#include <functional>

#include "util/error.h"

namespace ombrix {

// Puts the calling thread in background mode from now on; nothing when it
// is already.
// Windows: the thread's background processing mode (processor, disk and
// memory priority lowered for this thread alone). Linux: the idle I/O class
// and nice 10 for the calling thread, which threads it starts inherit (an
// unprivileged thread could not come back, so background work gets a
// thread of its own).
Status enterBackgroundMode();

// Whether enterBackgroundMode put the calling thread in background mode.
bool inBackgroundMode();

// `work` made to run at the priority of the thread that calls this: a
// thread started with it follows its starter into background mode (Windows
// starts every thread at normal priority whatever its starter's).
std::function<void()> atThisPriority(std::function<void()> work);

// The platform's step of enterBackgroundMode. Only enterBackgroundMode uses it.
Status lowerThisThread();

}  // namespace ombrix
