// How the process was started and how its standard streams behave.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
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

// Writes `text` whole to `stream` (standard output or error) and flushes
// it. To a Windows console it goes as its characters (UTF-16), which the
// console shows whatever its code page; elsewhere, as the UTF-8 bytes.
void writeStream(std::FILE* stream, std::string_view text);

// The width in columns of the terminal that standard error writes to (a
// Windows console, or a TTY elsewhere); 0 when standard error is not a
// terminal, so that nothing meant for a person's eyes reaches a file or pipe.
int stderrTerminalWidth();

// Calls `handler` on its own thread for every interrupt: SIGINT and SIGTERM
// on POSIX, the console's control events (Ctrl+C, Ctrl+Break, closing the
// window, log-off, shut-down) on Windows. Install it once, before the
// process starts other threads. Windows ends the process as soon as the
// handler of a close, log-off or shut-down returns: for those the handler
// then waits until interruptCarriedOut() is called, at most
// kCloseEventGrace (Windows allows about 5 seconds).
void onInterrupt(std::function<void()> handler);
// Says that the work an interrupt stopped has ended (the command has
// returned), so that a waiting close event may let the process end.
void interruptCarriedOut();
inline constexpr std::chrono::milliseconds kCloseEventGrace{4500};

// Whether the Windows service manager started this process; false when the
// question cannot be answered and on other platforms.
bool startedByServiceManager();

}  // namespace ombrix
