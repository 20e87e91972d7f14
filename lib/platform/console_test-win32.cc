// The console's events that end the process once their handler returns
// wait for the stop to be carried out; Ctrl+C and Ctrl+Break do not.
#include <windows.h>

#include <gtest/gtest.h>

#include <io.h>

#include <cstdio>
#include <future>

#include "platform/console-win32.h"
#include "platform/console.h"

namespace ombrix {
namespace {

TEST(ConsoleEventTest, EventsThatEndTheProcessWaitUntilTheStopIsCarriedOut) {
  struct Case {
    DWORD event;
    bool waits;
  } cases[] = {{CTRL_C_EVENT, false},
               {CTRL_BREAK_EVENT, false},
               {CTRL_CLOSE_EVENT, true},
               {CTRL_LOGOFF_EVENT, true},
               {CTRL_SHUTDOWN_EVENT, true}};
  for (const Case& c : cases) {
    StopSignal stop, carriedOut;
    auto handled = std::async(std::launch::async, [&] {
      handleConsoleEvent(c.event, [&] { stop.request(); }, carriedOut, std::chrono::seconds(30));
    });
    EXPECT_TRUE(stop.waitFor(std::chrono::seconds(10))) << c.event;
    bool returned = handled.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    EXPECT_EQ(returned, !c.waits) << c.event;
    carriedOut.request();  // the command has ended
    EXPECT_EQ(handled.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.event;
  }
}

TEST(ConsoleEventTest, ACloseWaitsNoLongerThanItsGrace) {
  StopSignal carriedOut;
  auto start = std::chrono::steady_clock::now();
  handleConsoleEvent(CTRL_CLOSE_EVENT, [] {}, carriedOut, std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The console of this process as a stream; none when it has none with a
// screen (under Wine, a process started with its output in a file or
// pipe).
std::FILE* consoleStream() {
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), 0);
  return fd < 0 ? nullptr : _fdopen(fd, "wb");
}

// Text written to a console shows its letters in any code page of the
// console's, as written to a file it keeps its UTF-8 bytes. The console's
// part runs where Wine's console is a terminal's (the test
// console_on_a_terminal), whose code page turns bytes into other letters.
TEST(WriteStreamTest, AConsoleShowsTheLettersWhateverItsCodePage) {
  const std::string text = "Vacances \xc3\xa9t\xc3\xa9 2024 \xe6\x97\xa5";
  const std::wstring shown = L"Vacances \u00e9t\u00e9 2024 \u65e5";
  std::FILE* console = consoleStream();
  if (!console) GTEST_SKIP() << "no console here (console_on_a_terminal gives it one)";
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(console)));
  UINT codePage = GetConsoleOutputCP();
  for (UINT page : {437u, 850u, 65001u}) {
    if (!SetConsoleOutputCP(page)) continue;
    writeStream(console, "\r\n");
    CONSOLE_SCREEN_BUFFER_INFO before;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(handle, &before));
    writeStream(console, text);
    std::wstring read(shown.size(), L'?');
    DWORD got = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(handle, read.data(), static_cast<DWORD>(read.size()), before.dwCursorPosition,
                                            &got));
    read.resize(got);
    EXPECT_TRUE(read == shown) << "code page " << page;
  }
  SetConsoleOutputCP(codePage);
  std::fclose(console);

  wchar_t folder[MAX_PATH], name[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
  ASSERT_NE(GetTempFileNameW(folder, L"ws", 0, name), 0u);
  std::FILE* file = _wfopen(name, L"wb");
  ASSERT_NE(file, nullptr);
  writeStream(file, text + "\n");
  std::fclose(file);
  file = _wfopen(name, L"rb");
  std::string bytes(64, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  DeleteFileW(name);
  EXPECT_EQ(bytes, text + "\n");
}

}  // namespace
}  // namespace ombrix
