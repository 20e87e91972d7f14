// The download of a release over real HTTP against the scripted server
// (OMBRIX_SCRIPT_SERVER): what is sent, what is kept, and that nothing is
// left behind when the transfer fails.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "swap.h"
#include "testing/temp_dir.h"
#include "util/sha256.h"

namespace ombrix {
namespace {

// Each test first queues the server's answers through control_, then downloads with client_ into a
// file of its own temporary folder, and may read back the server's log.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : base_(getEnv("OMBRIX_SCRIPT_SERVER").value_or("http://127.0.0.1:1")), control_(base_, "") {}

  // ASSERT_TRUE needs a function returning void and leaves only this helper: the test body runs on
  // after a failed script.
  void script(const Json& answers) { ASSERT_TRUE(control_.doRequest("POST", "/_control/script", answers.dump(), "")); }
  // A failed log request gives an empty array, so a check of the log's size fails instead of
  // parsing nothing.
  Json requests() {
    auto a = control_.doRequest("GET", "/_control/log", std::nullopt, "");
    return a ? Json::parse(a->body) : Json::array();
  }
  Result<std::string> fetch(const SteadyClock& now = std::chrono::steady_clock::now) {
    return download(client_, "/backup/download/ombrix-backup-windows-amd64.exe", dest_, now);
  }
  // The digest of `n` bytes of 'x', taken without holding them.
  static std::string digestOfX(int64_t n) {
    Sha256 sha;
    std::string block(1 << 20, 'x');
    // The last piece may be shorter than the block: for 1 MiB + 5 bytes the second pass adds 5,
    // and n then falls below zero, which ends the loop.
    for (; n > 0; n -= static_cast<int64_t>(block.size())) sha.add(std::string_view(block).substr(0, std::min<int64_t>(n, block.size())));
    return sha.hex();
  }

  // Members are initialised in this order: base_ must stay ahead of both clients, and dir_ ahead
  // of dest_.
  std::string base_;
  Client control_;
  Client client_{base_ + "/", "secret-token"};
  TempDir dir_;
  std::string dest_ = dir_.file("ombrix-backup.new.exe");
};

TEST_F(DownloadTest, SendsOnlyTheUserAgentAndKeepsTheBody) {
  script(Json::array({{{"status", 200}, {"body", "new program"}}}));
  auto digest = fetch();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, shaHex("new program"));
  EXPECT_EQ(readFile(dest_).value_or(""), "new program");
  Json log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/backup/download/ombrix-backup-windows-amd64.exe");
  EXPECT_EQ(log[0]["headers"]["User-Agent"], std::string("ombrix-backup/1.2.1 (") + kOSName + "/amd64)");
  EXPECT_FALSE(log[0]["headers"].contains("Authorization"));
  EXPECT_FALSE(log[0]["headers"].contains("X-Agent-Version"));
}

TEST_F(DownloadTest, FollowsARedirectAndTakesAnEmptyBody) {
  script(Json::array({{{"status", 302}, {"headers", {{"Location", base_ + "/elsewhere"}}}},
                      {{"status", 200}, {"body", ""}}}));
  auto digest = fetch();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, shaHex(""));
  // The fallback text tells a missing file from the empty one that is expected.
  EXPECT_EQ(readFile(dest_).value_or("(none)"), "");
  EXPECT_EQ(requests()[1]["target"], "/elsewhere");
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  struct Case {
    const char* what;
    Json answer;
    std::string error;  // the start of the message
  } cases[] = {
      {"not found", {{"status", 404}, {"body", "{\"detail\":\"no release\"}"}}, "download said 404"},
      {"server error", {{"status", 500}}, "download said 500"},
      {"cut body", {{"status", 200}, {"body_size", 100000}, {"cut_at", 5000}}, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(dest_, "an older download", 0600));
    // The status cases start without a file, so the last check shows that none is created. The cut
    // body starts with the older one, which must be gone too; its empty error text matches any
    // message.
    if (c.error.starts_with("download said")) {
      ASSERT_TRUE(removeFile(dest_));
    }
    script(Json::array({c.answer}));
    auto digest = fetch();
    ASSERT_FALSE(digest) << c.what;
    EXPECT_TRUE(digest.error().message().starts_with(c.error)) << c.what << ": " << digest.error().message();
    EXPECT_FALSE(pathExists(dest_)) << c.what;
  }
}

TEST_F(DownloadTest, TheDeadlineEndsASlowTransfer) {
  script(Json::array({{{"status", 200}, {"body", std::string(50, 'x')}, {"trickle_ms", 20}}}));
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  // The readings are 0, 4, 8, 12 and 16 minutes after the start, so the fifth is the first past
  // the 15-minute limit.
  auto fast = [&] { return start + std::chrono::minutes(4) * calls++; };  // four minutes pass between pieces
  auto digest = fetch(fast);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "the download did not finish within 15 minutes");
  EXPECT_FALSE(pathExists(dest_));
  // Measured on the real clock: the transfer must end by the readings it was given, not by
  // waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(DownloadTest, AtMost256MiB) {
  script(Json::array({{{"status", 200}, {"body_size", kMaxReleaseBytes}}}));
  auto digest = fetch();
  ASSERT_TRUE(digest) << digest.error().message();
  // This matches only if the server fills a body_size answer with 'x'.
  EXPECT_EQ(*digest, digestOfX(kMaxReleaseBytes));
  EXPECT_EQ(statPath(dest_)->size, kMaxReleaseBytes);

  // One byte over the limit. dest_ still holds the full file of the first download, so the last
  // check also shows that it does not survive the failure.
  script(Json::array({{{"status", 200}, {"body_size", kMaxReleaseBytes + 1}}}));
  digest = fetch();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "the download is too large");
  EXPECT_FALSE(pathExists(dest_));
}

}  // namespace
}  // namespace ombrix
