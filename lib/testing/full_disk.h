// A disk that is full for this process, for tests of what a failed write
// leaves behind.
#pragma once

namespace ombrix {

// While it lives, every write of this process that would make a file
// larger than zero bytes fails, as on a full disk: RLIMIT_FSIZE of 0 on
// POSIX. Windows has no such limit: `works()` is false there, and the test
// has to say so.
class FullDisk {
 public:
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool works() const { return works_; }

 private:
  bool works_ = false;
  unsigned long long saved_ = 0;
  void (*savedSignal_)(int) = nullptr;
};

}  // namespace ombrix
