#include <io.h>
#include <windows.h>

#include <algorithm>

#include "platform/console.h"
#include "platform/utf16-win32.h"

namespace ombrix {

void writeStream(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  // The bytes written to a console are read in its code page (437, 850 and
  // the like), which would turn UTF-8 into other letters.
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  std::wstring wide = toWide(text);
  for (size_t done = 0; done < wide.size();) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 1 << 14));
    if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

// Only a console answers the question about its screen buffer: a file or
// pipe fails it.
int stderrTerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? width : 80;
}

}  // namespace ombrix
