#include <windows.h>

#include "platform/console.h"

namespace ombrix {

// Only a console answers the question about its screen buffer: a file or
// pipe fails it.
int stderrTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 80;
}

}  // namespace ombrix
