// The program's entry: decides between the service, the setup window and a
// command (dispatch.h), which sets the exit status.
#include <cstdlib>

#include "dispatch.h"
#include "platform/console.h"
#include "service.h"
#include "setup.h"

namespace ombrix {
namespace {

int runEntry(const Args& args) {
  // The service manager starts the service without arguments; the check of
  // the parent alone can be misled by an id that services.exe took over
  // after the real parent ended, which sent commands into the dispatcher.
  bool service = args.size() < 2 && startedByServiceManager();
  if (service && runWindowsService()) {
    // The loop may still be busy after a stop that took too long: end
    // without running the program's destructors under it.
    std::_Exit(0);
  }
  if (args.size() < 2 && consoleProcessCount() == 1) {  // a console of its own: a double-click
    runSetup({});
    return 0;
  }
  return runCommand(Args(args.begin() + 1, args.end()));
}

}  // namespace
}  // namespace ombrix

int main(int argc, char** argv) {
  ombrix::setBinaryStdio();
  return ombrix::runEntry(ombrix::programArgs(argc, argv));
}
