// Stand-ins for the Windows desktop: the setup window exists on Windows
// only, and the commands `enroll` and `install` do its work here.
#include "platform/desktop.h"

namespace ombrix {

int messageBox(const std::string&, unsigned) { return 0; }
bool askCode(const CodeDialog&) { return false; }
Result<ElevatedStart> startElevated(const std::string&, const std::string&) {
  return fail("there is no elevation prompt on this system");
}
void openInBrowser(const std::string&) {}
void hideConsole() {}
Result<std::string> readDownloadOrigin(const std::string&) { return fail("no download-origin records on this system"); }
std::string programFilesDir() { return "/opt"; }

}  // namespace ombrix
