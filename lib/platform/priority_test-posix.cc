/*
 * Compares the nice value and I/O class of three threads: one that enters background mode, one it
 * then starts, and the test's own, which must stay unchanged.
 */
#include "platform/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace ombrix {
namespace {

struct Priority {
  int nice;
  int ioClass;
  bool operator==(const Priority&) const = default;
};

Priority ofThisThread() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  long io = syscall(SYS_ioprio_get, 1, 0);
  // ioprio_get packs the class above the low 13 bits and the level within them, so the shift
  // leaves the class; 3 is the idle class.
  return {nice, static_cast<int>(io >> 13)};
}

TEST(BackgroundModeTest, TheCallingThreadAndThoseItStartsYieldTheOthersDoNot) {
  Priority before = ofThisThread();
  Priority worker{}, started{};
  std::thread([&] {
    ASSERT_TRUE(enterBackgroundMode());
    worker = ofThisThread();
    std::thread([&] { started = ofThisThread(); }).join();
  }).join();
  EXPECT_EQ(worker, (Priority{10, 3}));
  EXPECT_EQ(started, (Priority{10, 3}));
  EXPECT_EQ(ofThisThread(), before) << "a command's own thread keeps its priority";
}

}  // namespace
}  // namespace ombrix
