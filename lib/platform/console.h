// How the process was started and how its standard streams behave.
#pragma once

#include <string>
#include <vector>

namespace ombrix {

// The program's arguments in UTF-8, the program name first.
std::vector<std::string> programArgs(int argc, char** argv);

// Puts standard input, output and error into binary mode, so that lines end
// with a line feed only on every platform.
void setBinaryStdio();

// The number of processes attached to this console (GetConsoleProcessList
// with room for four); 0 when the query fails or there is no console.
int consoleProcessCount();

// Whether the Windows service manager started this process; false when the
// question cannot be answered and on other platforms.
bool startedByServiceManager();

}  // namespace ombrix
