// How a system tool is started on Windows, apart so that tests can see it.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace ombrix {

// One argument quoted for CommandLineToArgvW: in double quotes only when it
// is empty or holds a blank, a tab or a double quote.
std::wstring quoteArgument(const std::wstring& arg);

struct ToolCommand {
  std::wstring application;  // the tool's full path under the system folder
  std::wstring commandLine;  // the application, then each argument, quoted for CommandLineToArgvW
};

// The command that starts the system tool `tool` (for example "icacls") with
// the arguments. The tool is named by its full path and given as the
// application, so Windows never searches the program's folder, the current
// folder or the path, where a planted program of the same name could run.
Result<ToolCommand> systemToolCommand(const std::string& tool, const std::vector<std::string>& args);

}  // namespace ombrix
