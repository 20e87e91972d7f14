// System tools start by their full path, with their arguments intact.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/process-win32.h"
#include "platform/utf16-win32.h"

namespace ombrix {
namespace {

TEST(SystemToolTest, FullPathUnderTheSystemFolderAndArgumentsIntact) {
  std::vector<std::string> args = {"C:\\ProgramData\\Ombrix Backup", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                   "say \"hi\"", "end\\", "a b\\", ""};
  auto command = systemToolCommand("icacls", args);
  ASSERT_TRUE(command) << command.error().message();
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(command->application, std::wstring(dir, n) + L"\\icacls.exe");

  // Windows' own parser gives back the application and every argument.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command->commandLine.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(static_cast<size_t>(argc), args.size() + 1);
  EXPECT_EQ(argv[0], command->application);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(fromWide(argv[i + 1]), args[i]) << i;
  LocalFree(argv);
}

}  // namespace
}  // namespace ombrix
