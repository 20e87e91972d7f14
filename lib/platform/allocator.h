// Hints to the process's memory allocator.
#pragma once

namespace ombrix {

// Keeps the memory allocator from giving buffers of megabytes back to the
// system as soon as they are freed: a restore passes such buffers from its
// fetching thread to its writer, and each one taken fresh from the system
// costs a page fault per page. Nothing to do where the allocator needs no
// such hint.
void keepLargeBuffers();

}  // namespace ombrix
