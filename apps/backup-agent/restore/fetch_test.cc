// Chunk and manifest reading against the scripted server.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "restore.h"
#include "util/gzip.h"
#include "util/sha256.h"

namespace ombrix {
namespace {

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() : base_(getEnv("OMBRIX_SCRIPT_SERVER").value_or("http://127.0.0.1:1")), control_(base_, "") {
    client_.wait = [](std::chrono::seconds) {};
  }
  // Queues chunk answers: body (written through JSON, so text only) and encoding header.
  void answers(const std::vector<std::pair<std::string, std::string>>& list) {
    Json script = Json::array();
    for (const auto& [body, encoding] : list) {
      Json a = {{"status", 200}, {"body", body}};
      if (!encoding.empty()) a["headers"] = {{"X-Chunk-Encoding", encoding}};
      script.push_back(a);
    }
    ASSERT_TRUE(control_.doRequest("POST", "/_control/script", script.dump(), ""));
  }
  std::string base_;
  Client control_;
  Client client_{base_, "t"};
};

TEST_F(FetchTest, EncodingsAndHashCheck) {
  answers({{"plain", ""}, {"plain", "raw"}, {"plain", "GZIP"}, {"PLAIN", ""}});
  EXPECT_EQ(fetchChunk(client_, shaHex("plain")).value(), "plain");
  EXPECT_EQ(fetchChunk(client_, shaHex("plain")).value(), "plain");
  EXPECT_EQ(fetchChunk(client_, shaHex("plain")).value(), "plain");  // only "gzip" exactly is decompressed
  auto damaged = fetchChunk(client_, shaHex("plain"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "chunk " + shaHex("plain").substr(0, 12) + "\xe2\x80\xa6 is damaged (hash mismatch)");
  answers({{"not gzip", "gzip"}});
  EXPECT_FALSE(fetchChunk(client_, shaHex("x")));
}

TEST_F(FetchTest, ManifestLinesAcrossPieces) {
  std::string text =
      "\n  \r\n{\"v\":1,\"job\":\"j\"}\r\n{\"p\":\"/d\",\"t\":\"d\",\"m\":5}\n\n{\"p\":\"/d/a\",\"t\":\"f\",\"s\":3,\"m\":6,"
      "\"c\":[\"x\"],\"extra\":1}\n{\"v\":2}\n{\"p\":\"/d/last\",\"t\":\"f\"}";
  std::string first = text.substr(0, 40), second = text.substr(40);
  answers({{first, ""}, {second, ""}});
  Snapshot snap;
  snap.Manifest = {shaHex(first), shaHex(second)};
  auto entries = manifestEntries(client_, snap);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].P, "/d");
  EXPECT_EQ((*entries)[1].C, std::vector<std::string>{"x"});
  EXPECT_EQ((*entries)[2].P, "");  // a header-like line further down is an entry
  EXPECT_EQ((*entries)[3].P, "/d/last");

  std::string noHeader = "{\"p\":\"/only\",\"t\":\"f\"}\n";
  answers({{noHeader, ""}});
  snap.Manifest = {shaHex(noHeader)};
  EXPECT_EQ(manifestEntries(client_, snap)->at(0).P, "/only");

  std::string bad = "{\"v\":1}\nnot json\n";
  answers({{bad, ""}});
  snap.Manifest = {shaHex(bad)};
  auto damaged = manifestEntries(client_, snap);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("the snapshot's file list is damaged: "));

  answers({{"other", ""}});
  auto unreadable = manifestEntries(client_, snap);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("reading the snapshot's file list: chunk "));
  // A failed backup has no file list: that is said, not read as no files.
  snap.Manifest.clear();
  snap.ID = "s1";
  snap.State = "failed";
  auto none = manifestEntries(client_, snap);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "backup \"s1\" (failed) has no file list: nothing in it can be listed or restored");
}

// Each reading starts from the first entry and may end early; the piece
// read last is kept, and the others are fetched again.
TEST_F(FetchTest, AManifestIsReadAgainFromItsStart) {
  std::string first = "{\"v\":1}\n{\"p\":\"/a\",\"t\":\"d\"}\n{\"p\":\"/b\",";
  std::string second = "\"t\":\"d\"}\n{\"p\":\"/c\",\"t\":\"d\"}\n";
  answers({{first, ""}, {second, ""}, {first, ""}});  // and no more
  Snapshot snap;
  snap.Manifest = {shaHex(first), shaHex(second)};
  ManifestReader manifest(client_, snap);
  auto paths = [&](size_t most) {
    std::vector<std::string> seen;
    Status s = manifest.forEach([&](const Entry& entry) {
      seen.push_back(entry.P);
      return seen.size() < most;
    });
    if (!s) seen.push_back("error: " + s.error().message());
    return seen;
  };
  EXPECT_EQ(paths(10), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(paths(1), std::vector<std::string>{"/a"});
  EXPECT_EQ(paths(1), std::vector<std::string>{"/a"});
}

// A chunk or a piece of the file list whose download the server cuts
// short of its announced length is fetched again: never damaged, never
// the end of the list.
TEST_F(FetchTest, ADownloadCutShortIsFetchedAgain) {
  std::string piece = "{\"v\":1}\n{\"p\":\"/a\",\"t\":\"d\"}\n{\"p\":\"/b\",\"t\":\"d\"}\n";
  auto cutThenWhole = [&](const std::string& body) {
    Json script = Json::array({{{"status", 200}, {"body", body}, {"cut_at", 10}}, {{"status", 200}, {"body", body}}});
    ASSERT_TRUE(control_.doRequest("POST", "/_control/script", script.dump(), ""));
  };
  cutThenWhole("the chunk's content");
  auto chunk = fetchChunk(client_, shaHex("the chunk's content"));
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, "the chunk's content");

  cutThenWhole(piece);
  Snapshot snap;
  snap.Manifest = {shaHex(piece)};
  auto entries = manifestEntries(client_, snap);
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(entries->size(), 2u);
}

}  // namespace
}  // namespace ombrix
