#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/console.h"

namespace ombrix {

void writeStream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int stderrTerminalWidth() {
  if (!isatty(STDERR_FILENO)) return 0;
  struct winsize size {};
  // A terminal that does not tell its size gets the usual 80 columns.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

}  // namespace ombrix
