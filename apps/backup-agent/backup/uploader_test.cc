// The uploader's overlap of batches, against the scripted server
// (OMBRIX_SCRIPT_SERVER), which holds chosen uploads open until the
// requests that must come meanwhile have come.
#include "uploader.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "util/sha256.h"

namespace ombrix {
namespace {

std::string tiny(int i) { return "chunk " + std::to_string(i); }

struct OverlapCase {
  const char* what;
  int held;        // the last uploads of the first batch held open
  int heldUntil;   // until the server has had this many requests
};

// The first batch is full; the second has four chunks. Requests: the first
// check call, the first batch's uploads, the second check call, then the
// second batch's uploads. A held upload that waits for a later request
// would wait for ever (here: until the server's time-out) if the uploader
// waited for the batch before.
const OverlapCase kOverlapCases[] = {
    {"the next check call goes out while the last four bodies are under way", 4, 1 + int(kBatchChunks) + 1},
    {"the next batch's uploads begin while one of the batch before is under way", 1, 1 + int(kBatchChunks) + 1 + 3},
};

class UploaderTest : public ::testing::TestWithParam<OverlapCase> {
 protected:
  UploaderTest() : control_(base_, "") { client_.wait = [](std::chrono::seconds) {}; }

  std::string base_ = getEnv("OMBRIX_SCRIPT_SERVER").value_or("http://127.0.0.1:1");
  Client control_;
  Client client_{base_, "t"};
};

TEST_P(UploaderTest, BatchesOverlap) {
  const OverlapCase& c = GetParam();
  SCOPED_TRACE(c.what);
  Json first = Json::array(), second = Json::array();
  for (int i = 0; i < int(kBatchChunks) + 4; ++i) (i < int(kBatchChunks) ? first : second).push_back(shaHex(tiny(i)));
  Json script = Json::array({
      {{"method", "POST"}, {"body", Json{{"missing", first}}.dump()}},
      {{"method", "POST"}, {"body", Json{{"missing", second}}.dump()}},
      {{"method", "PUT"}, {"body", "{}"}, {"times", int(kBatchChunks) - c.held}},
      {{"method", "PUT"}, {"body", "{}"}, {"times", c.held}, {"hold_until", c.heldUntil}},
      {{"method", "PUT"}, {"body", "{}"}, {"times", 4}},
  });
  ASSERT_TRUE(control_.doRequest("POST", "/_control/script", script.dump(), ""));

  Uploader uploader(client_);
  for (int i = 0; i < int(kBatchChunks) + 4; ++i) ASSERT_TRUE(uploader.add(shaHex(tiny(i)), tiny(i), false));
  ASSERT_TRUE(uploader.flush());

  Json log = Json::parse(control_.doRequest("GET", "/_control/log", std::nullopt, "")->body);
  ASSERT_EQ(log.size(), 1 + kBatchChunks + 1 + 4);
  int held = 0, checks = 0;
  for (const Json& request : log) {
    if (request.contains("hold_ended")) {
      ++held;
      EXPECT_EQ(request["hold_ended"], "requests");
    }
    checks += std::string(request["target"]).ends_with("/chunks/check");
    EXPECT_LE(request["open"].get<int>(), kUploadWorkers) << "four uploads at most, the check call beside them";
  }
  EXPECT_EQ(held, c.held);
  EXPECT_EQ(checks, 2);
  int64_t bytes = 0;
  for (int i = 0; i < int(kBatchChunks) + 4; ++i) bytes += static_cast<int64_t>(tiny(i).size());
  EXPECT_EQ(uploader.uploaded(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, UploaderTest, ::testing::ValuesIn(kOverlapCases));

}  // namespace
}  // namespace ombrix
