// System tools start by their full path, with their arguments intact; a
// private folder has its owner and protected permission list from the start.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process-win32.h"
#include "platform/process.h"
#include "platform/utf16-win32.h"
#include "testing/temp_dir.h"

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

// The folder's owner and permission list in the system's text form.
std::string securityText(const std::string& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(longPath(folder).c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd);
  if (err != ERROR_SUCCESS) return "error " + std::to_string(err);
  wchar_t* text = nullptr;
  std::string out = "(none)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out = fromWide(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Owner the Administrators; protected, nothing inherited; the system account
// and the administrators alone, full control for all below.
constexpr const char* kPrivate = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Wine keeps no permission lists: it makes a Unix mode of the list given
// when a folder is made, and shows the mode's list back. There the made
// folder is seen to give Everyone nothing, and the full lists are checked
// where the system keeps them.
TEST(PrivateFolderTest, MadeOrTakenOverWithOnlyTheSystemAndTheAdministrators) {
  TempDir dir;
  std::string made = dir.file("parent/home");
  ASSERT_TRUE(makePrivateFolder(made));
  std::string madeText = securityText(made);
  EXPECT_EQ(madeText.find(";WD)"), std::string::npos) << madeText;

  // One made before with what its parent hands down, a file inside.
  std::string existing = dir.file("existing");
  ASSERT_TRUE(CreateDirectoryW(longPath(existing).c_str(), nullptr));
  ASSERT_TRUE(writeFile(existing + "\\config.json", "{}", 0600));
  ASSERT_NE(securityText(existing), kPrivate);
  ASSERT_TRUE(makePrivateFolder(existing));
  ASSERT_TRUE(makePrivateFolder(existing)) << "a second time";

  bool keepsLists = madeText.find("D:P") != std::string::npos;
  if (!keepsLists) GTEST_SKIP() << "this system keeps no permission lists (Wine): " << madeText;
  EXPECT_EQ(madeText, kPrivate);
  EXPECT_EQ(securityText(existing), kPrivate);
  std::string inside = securityText(existing + "\\config.json");
  EXPECT_TRUE(inside.ends_with("D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)")) << inside << ": what the folder holds inherits it";
}

}  // namespace
}  // namespace ombrix
