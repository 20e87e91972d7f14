#include "output.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/console.h"

namespace ombrix {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

const StopSignal& stopOnInterrupt(SecondInterrupt second) {
  // Never destroyed: the interrupt thread may still give the stop while
  // the program's statics are torn down at exit.
  static StopSignal* const stop = new StopSignal;
  static std::once_flag installed;
  std::call_once(installed, [second] {
    onInterrupt([second] {
      static std::atomic<int> interrupts{0};
      if (interrupts++ > 0 && second == SecondInterrupt::endsAtOnce) {
        printErr("error: interrupted\n");
        std::_Exit(1);
      }
      stop->request();
    });
  });
  return *stop;
}

}  // namespace ombrix
