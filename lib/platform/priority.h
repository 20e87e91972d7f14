// Background priority for work that nobody sits waiting for (the backups
// and restores of the service and of `run`), so that the machine stays
// responsive to its user while it goes on: the processor and the disk serve
// this work only when nothing else asks for them.
#pragma once

#include "util/error.h"

namespace ombrix {

// Puts the work of this process in background mode from now on.
// Windows: the process's background processing mode (processor, disk and
// memory priority lowered for all its threads). Linux: the idle I/O class
// and nice 10 for the calling thread and every thread it starts from then
// on (both are per thread there and handed on to new threads).
Status enterBackgroundMode();

}  // namespace ombrix
