#include "commands.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

Job job(std::string id, std::string name) {
  Job j;
  j.ID = std::move(id);
  j.Name = std::move(name);
  return j;
}

TEST(PickJobTest, Choices) {
  std::vector<Job> jobs = {job("j1", "Documents"), job("Photos", "Pictures"), job("j3", "photos")};
  struct Case {
    std::string wanted, id, error;
  } cases[] = {
      {"j1", "j1", ""},
      {"DOCUMENTS", "j1", ""},
      {"photos", "j3", ""},        // an id only matches exactly, but a name in any case does
      {"Photos", "Photos", ""},    // the id of the earlier job wins over a later name
      {"J1", "", "no job \"J1\" on this machine (its jobs: \"Documents\", \"Pictures\", \"photos\")"},
      {"", "", "choose a job with --job (\"Documents\", \"Pictures\", \"photos\")"},
  };
  for (const Case& c : cases) {
    auto picked = pickJob(jobs, c.wanted);
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << c.wanted;
      EXPECT_EQ(picked->ID, c.id) << c.wanted;
    } else {
      ASSERT_FALSE(picked) << c.wanted;
      EXPECT_EQ(picked.error().message(), c.error);
    }
  }
  EXPECT_EQ(pickJob({jobs[0]}, "")->ID, "j1");
  EXPECT_EQ(pickJob({}, "").error().message(), "no backup jobs for this machine yet: add one on the Backups page");
  EXPECT_EQ(pickJob({}, "Docs").error().message(),
            "no job \"Docs\" on this machine (it has no backup jobs yet: add one on the Backups page)");
}

TEST(SnapshotPrefixTest, OnlyAUniqueBeginningNamesASnapshot) {
  std::vector<Snapshot> snapshots(3);
  snapshots[0].ID = "snap_789a0011";
  snapshots[1].ID = "snap_789b0022";
  snapshots[2].ID = "snap_789b0033";
  struct Case {
    std::string prefix, id, error;
  } cases[] = {
      {"snap_789a", "snap_789a0011", ""},
      {"snap_789b002", "snap_789b0022", ""},
      {"snap_789b0033", "snap_789b0033", ""},
      {"snap_789b", "",
       "more than one snapshot of job \"Docs\" begins with \"snap_789b\" (give more of its id): snap_789b0022, "
       "snap_789b0033"},
      {"snap_789c", "", "no snapshot \"snap_789c\" of job \"Docs\""},
      {"SNAP_789A", "", "no snapshot \"SNAP_789A\" of job \"Docs\""},
  };
  for (const Case& c : cases) {
    auto id = snapshotWithPrefix(snapshots, "Docs", c.prefix);
    EXPECT_EQ(id.value_or(""), c.id) << c.prefix;
    EXPECT_EQ(id ? "" : id.error().message(), c.error) << c.prefix;
  }
}

TEST(ServerFailureTest, ARefusedTokenSaysHowToConnectAgain) {
  const std::string refused =
      "the server refused this machine's token (it was removed or its token revoked; connect it again with "
      "`ombrix-backup enroll --force --code XXXX-XXXX-XXXX`): server said 401: revoked";
  struct Case {
    Error error;
    std::string context, message;
  } cases[] = {
      {apiError(401, R"({"detail":"revoked"})"), "cannot reach the server", refused},
      {Error::wrap("could not start the backup", apiError(401, R"({"detail":"revoked"})")), "",
       "the server refused this machine's token (it was removed or its token revoked; connect it again with "
       "`ombrix-backup enroll --force --code XXXX-XXXX-XXXX`): could not start the backup: server said 401: revoked"},
      {apiError(403, ""), "cannot reach the server", "cannot reach the server: server said 403: Forbidden"},
      {apiError(503, ""), "", "server said 503: Service Unavailable"},
      {Error("connection refused"), "cannot reach the server", "cannot reach the server: connection refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverFailure(c.error, c.context).message(), c.message);
}

TEST(RetryNoticeTest, NamesTheServerTheCauseTheWaitAndTheAttempt) {
  EXPECT_EQ(retryNotice("https://b.example", Error("connection refused"), std::chrono::seconds(4), 3, 6),
            "cannot reach https://b.example: connection refused; trying again in 4 s (attempt 3 of 6)\n");
  // The first wait says how long they all take (2 + 4 + 8 + 16 + 32 s) and how to stop them.
  EXPECT_EQ(retryNotice("https://b.example", Error("connection refused"), std::chrono::seconds(2), 2, 6),
            "cannot reach https://b.example: connection refused; trying again in 2 s (attempt 2 of 6)\n"
            "the server is tried for 62 s more at most; Ctrl+C stops\n");
}

}  // namespace
}  // namespace ombrix
