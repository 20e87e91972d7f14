#include <signal.h>
#include <sys/resource.h>

#include "testing/full_disk.h"

namespace ombrix {

FullDisk::FullDisk() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  saved_ = limit.rlim_cur;
  // The write fails with EFBIG instead of the signal ending the process.
  savedSignal_ = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 0;
  works_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FullDisk::~FullDisk() {
  if (!works_) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, savedSignal_);
}

}  // namespace ombrix
