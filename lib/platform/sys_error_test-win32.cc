// Which system errors count as "not found", "access denied" and "exists".
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/sys_error.h"

namespace ombrix {
namespace {

TEST(SysErrorTest, Kinds) {
  struct Case {
    unsigned long code;
    SysError::Kind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, SysError::Kind::notFound},   {ERROR_PATH_NOT_FOUND, SysError::Kind::notFound},
      {ERROR_BAD_NETPATH, SysError::Kind::notFound},      {ERROR_INVALID_NAME, SysError::Kind::other},
      {ERROR_ACCESS_DENIED, SysError::Kind::accessDenied}, {ERROR_SHARING_VIOLATION, SysError::Kind::other},
      {ERROR_FILE_EXISTS, SysError::Kind::exists},        {ERROR_ALREADY_EXISTS, SysError::Kind::exists},
      {ERROR_DISK_FULL, SysError::Kind::noSpace},         {ERROR_HANDLE_DISK_FULL, SysError::Kind::noSpace},
  };
  for (const Case& c : cases) {
    Error e = windowsError("CreateFileW", "C:\\x", c.code);
    ASSERT_NE(e.find<SysError>(), nullptr);
    EXPECT_EQ(e.find<SysError>()->kind, c.kind) << c.code;
  }
}

}  // namespace
}  // namespace ombrix
