// A file that another program holds open without sharing it, for tests of
// what a backup of the live files meets.
#pragma once

#include <string>

namespace ombrix {

// While it lives, the file at the path (which must exist) is held open so
// that every other open of it for reading fails with a sharing violation:
// on Windows opened without any sharing. POSIX has no such hold: `works()`
// is false there, and the test has to say so.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool works() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace ombrix
