// A download of 256 MiB is streamed: the whole process, fresh for this one
// test, never holds more than 64 MiB (against OMBRIX_SCRIPT_SERVER).
#include <gtest/gtest.h>

#include "platform/env.h"
#include "swap.h"
#include "testing/memory.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(DownloadMemoryTest, A256MiBDownloadStaysUnder64MiB) {
  std::string base = getEnv("OMBRIX_SCRIPT_SERVER").value_or("http://127.0.0.1:1");
  Client control(base, "");
  Json answer = Json::array({{{"status", 200}, {"body_size", kMaxReleaseBytes}}});
  ASSERT_TRUE(control.doRequest("POST", "/_control/script", answer.dump(), ""));
  TempDir dir;
  auto digest = download(Client(base, ""), "/backup/download/x", dir.file("x.new"));
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(statPath(dir.file("x.new"))->size, kMaxReleaseBytes);
  int64_t peak = peakMemoryBytes();
  std::cout << "peak memory: " << peak / (1 << 20) << " MiB\n";
  if (peak == 0) GTEST_SKIP() << "the system does not tell the peak";
  EXPECT_LT(peak, int64_t{64} << 20);
}

}  // namespace
}  // namespace ombrix
