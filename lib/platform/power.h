// Keeping the system awake while work is under way: a laptop left alone
// during a first backup would otherwise sleep, and the run would fail on
// resume. Only the system is kept awake; the display may still turn off.
#pragma once

namespace ombrix {

// Holds the system awake from construction to destruction, on the thread
// that made it (Windows counts the request per thread: ES_SYSTEM_REQUIRED |
// ES_CONTINUOUS, cleared by the destructor however the work ends). Guards
// may nest on one thread; the outermost holds. Linux: no stand-in; a server
// does not sleep by itself, and a desktop's inhibitor needs a session the
// service does not have.
class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
};

// How many threads of this process hold the system awake now.
int keepAwakeHolders();

// The platform's step of KeepAwake: asks that the system stay awake for
// the calling thread, or no longer. Only KeepAwake uses it.
void holdSystemAwake(bool hold);

}  // namespace ombrix
