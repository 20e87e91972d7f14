/*
 * Puts a named pipe without a writer where a regular file is expected and checks that opening it
 * returns at once with the matching message.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(ReadableFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto opened = openForReading(dir.file("fifo"));  // a blocking open would never return
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open " + dir.file("fifo") + ": not a regular file");
}

}  // namespace
}  // namespace ombrix
