// Which system errors count as "not found", "access denied", "exists" and
// "no space left".
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace ombrix {
namespace {

TEST(SysErrorTest, Kinds) {
  struct Case {
    int err;
    SysError::Kind kind;
  } cases[] = {
      {ENOENT, SysError::Kind::notFound},     {ENOTDIR, SysError::Kind::other},
      {EACCES, SysError::Kind::accessDenied}, {EPERM, SysError::Kind::accessDenied},
      {EEXIST, SysError::Kind::exists},       {EIO, SysError::Kind::other},
      {ENOSPC, SysError::Kind::noSpace},      {EDQUOT, SysError::Kind::noSpace},
      {EFBIG, SysError::Kind::other},
  };
  for (const Case& c : cases) {
    Error e = errnoError("open", "/x", c.err);
    ASSERT_NE(e.find<SysError>(), nullptr);
    EXPECT_EQ(e.find<SysError>()->kind, c.kind) << c.err;
  }
}

}  // namespace
}  // namespace ombrix
