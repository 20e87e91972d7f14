/*
 * Sends printed text to the current route or the streams, and turns interrupts into one shared
 * stop. Prints and route changes take the same mutex, so routePrints waits for a print under way
 * before it swaps.
 */
#include "output.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/console.h"

namespace ombrix {

namespace {

std::mutex printMutex;  // guards printRoute
PrintRoute* printRoute = nullptr;

}  // namespace

void writeOut(std::string_view text) { writeStream(stdout, text); }
void writeErr(std::string_view text) { writeStream(stderr, text); }

void printOut(std::string_view text) {
  std::lock_guard lock(printMutex);
  printRoute ? printRoute->out(text) : writeOut(text);
}

void printErr(std::string_view text) {
  std::lock_guard lock(printMutex);
  printRoute ? printRoute->err(text) : writeErr(text);
}

PrintRoute* routePrints(PrintRoute* route) {
  std::lock_guard lock(printMutex);
  std::swap(printRoute, route);
  return route;
}

const StopSignal& stopOnInterrupt(SecondInterrupt second) {
  // Never destroyed: the interrupt thread may still give the stop while
  // the program's statics are torn down at exit.
  static StopSignal* const stop = new StopSignal;
  static std::once_flag installed;
  // Only the first call's `second` takes effect; later calls just get the same signal.
  std::call_once(installed, [second] {
    onInterrupt([second] {
      static std::atomic<int> interrupts{0};
      // The count before the increment is tested: 0 at the first interrupt, 1 at the second.
      if (interrupts++ > 0 && second == SecondInterrupt::endsAtOnce) {
        printErr("error: interrupted\n");
        // Skips static destructors and exit handlers, which could otherwise run under threads
        // still working.
        std::_Exit(1);
      }
      stop->request();
    });
  });
  return *stop;
}

}  // namespace ombrix
