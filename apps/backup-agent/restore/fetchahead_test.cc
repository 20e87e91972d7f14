#include "fetchahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace ombrix {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// A small bound on the chunks held, for the tests that watch it.
constexpr FetchBounds kThreeHeld{.chunks = 3};

// Stands in for the server: each chunk's bytes are its name. It logs the
// order of the fetches and of the checks, the most answers ever fetched or
// arriving ahead of the ones asked for, and the most fetches under way at
// once. Names beginning with "bad" fail; a fetch of one beginning with
// "wait" waits for the stop and ends as a stopped exchange; one beginning
// with "slow" waits until it is released (or the stop) before it answers,
// "slowbad" then failing; a chunk whose name begins with "damaged" fails its
// check.
class FakeServer {
 public:
  Result<ChunkData> fetch(const std::string& name) {
    std::unique_lock lock(mu_);
    log_.push_back(name);
    ahead_ = std::max(ahead_, log_.size() - asked_);
    mostAtOnce_ = std::max(mostAtOnce_, ++underWay_);
    changed_.notify_all();
    auto answered = [&](Result<ChunkData> answer) {
      --underWay_;
      return answer;
    };
    if (name.starts_with("wait")) {
      changed_.wait(lock, [&] { return stop.requested(); });
      return answered(fail(stoppedError()));
    }
    if (name.starts_with("slow")) {
      changed_.wait(lock, [&] { return released_.contains(name) || released_.contains("") || stop.requested(); });
    }
    if (name.starts_with("bad") || name.starts_with("slowbad")) return answered(fail("server said 404: Not Found"));
    return answered(ChunkData{name, "raw"});
  }
  Result<std::string> unpack(const std::string& name, ChunkData answer) {
    std::lock_guard lock(mu_);
    checked_.push_back(name);
    changed_.notify_all();
    if (name.starts_with("damaged")) return fail("chunk " + name + " is damaged (hash mismatch)");
    return std::move(answer.bytes);
  }
  // Counts the answer as asked for before it is: a fetch may start the
  // moment the answer is taken.
  Result<std::string> next(FetchAhead& fetcher, size_t file, const std::string& name) {
    {
      std::lock_guard lock(mu_);
      ++asked_;
    }
    return fetcher.next(file, name);
  }
  // Waits until at least n fetches have started.
  bool waitFetches(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return log_.size() >= n; });
  }
  // Waits until at least n chunks have been checked.
  bool waitChecks(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return checked_.size() >= n; });
  }
  // Lets the fetch of `name` answer, or every one with "".
  void release(const std::string& name = "") {
    std::lock_guard lock(mu_);
    released_.insert(name);
    changed_.notify_all();
  }
  void giveStop() {
    std::lock_guard lock(mu_);
    stop.request();
    changed_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t ahead() {
    std::lock_guard lock(mu_);
    return ahead_;
  }
  size_t mostAtOnce() {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }

  StopSignal stop;
  FetchAhead make(std::vector<std::vector<std::string>> files, FetchBounds bounds = {}) {
    return FetchAhead([this](const std::string& name) { return fetch(name); },
                      [this](const std::string& name, ChunkData answer) { return unpack(name, std::move(answer)); },
                      std::move(files), &stop, bounds);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> log_, checked_;
  size_t asked_ = 0, ahead_ = 0, underWay_ = 0, mostAtOnce_ = 0;
  std::set<std::string> released_;
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

std::string bytesOf(const Result<std::string>& chunk) { return chunk ? *chunk : "error: " + chunk.error().message(); }

TEST(FetchAheadTest, AnswersInOrderAndRunsAheadNoFurtherThanTheBound) {
  FakeServer server;
  std::vector<std::vector<std::string>> files = {{"a", "b", "c"}, {}, {"d"}, {"e", "f", "g", "h"}};
  FetchAhead fetcher = server.make(files, kThreeHeld);
  std::vector<std::string> got;
  size_t taken = 0, total = 8;
  for (size_t file = 0; file < files.size(); ++file) {
    for (size_t i = 0; i < files[file].size(); ++i) {
      // The fetching and the checking run ahead up to the bound by
      // themselves before each take.
      ASSERT_TRUE(server.waitFetches(std::min(taken + kThreeHeld.chunks, total))) << "after " << taken;
      ASSERT_TRUE(server.waitChecks(std::min(taken + kThreeHeld.chunks, total))) << "after " << taken;
      got.push_back(bytesOf(server.next(fetcher, file, files[file][i])));
      ++taken;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // The requests under way at once may start in any order among themselves.
  EXPECT_EQ(sorted(server.log()), got);
  EXPECT_EQ(server.ahead(), kThreeHeld.chunks);
}

TEST(FetchAheadTest, AFailedFetchEndsOnlyItsFile) {
  FakeServer server;
  // One request at a time, so that what is fetched after a failure is known.
  FetchAhead fetcher = server.make({{"a", "bad", "c", "d"}, {"e"}, {"bad2"}, {"f"}}, {.inFlight = 1});
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "a")), "a");
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "bad")), "error: server said 404: Not Found");
  EXPECT_EQ(bytesOf(server.next(fetcher, 1, "e")), "e");
  EXPECT_TRUE(bytesOf(server.next(fetcher, 2, "bad2")).starts_with("error: "));
  EXPECT_EQ(bytesOf(server.next(fetcher, 3, "f")), "f");
  EXPECT_EQ(server.log(), (std::vector<std::string>{"a", "bad", "e", "bad2", "f"}));
}

TEST(FetchAheadTest, AChunkThatFailsItsCheckEndsOnlyItsFile) {
  FakeServer server;
  FetchAhead fetcher = server.make({{"a", "damaged", "c"}, {"e"}});
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "a")), "a");
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "damaged")), "error: chunk damaged is damaged (hash mismatch)");
  EXPECT_EQ(bytesOf(server.next(fetcher, 1, "e")), "e");
}

TEST(FetchAheadTest, AChunkOtherThanTheOneExpectedIsAnError) {
  FakeServer server;
  FetchAhead fetcher = server.make({{"a", "b"}});
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "b")), "error: chunk b\xe2\x80\xa6 was asked for out of order");
}

TEST(FetchAheadTest, FilesGivenUpAreDroppedAndNotFetchedFurther) {
  FakeServer server;
  std::vector<std::string> many(50, "x");
  FetchAhead fetcher = server.make({{"a"}, many, {"b"}}, kThreeHeld);
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "a")), "a");
  EXPECT_EQ(bytesOf(server.next(fetcher, 1, "x")), "x");  // the file fails after its first chunk
  EXPECT_EQ(bytesOf(server.next(fetcher, 2, "b")), "b");
  // "a", the "x" taken, the ones held then, and "b".
  EXPECT_LE(server.log().size(), 1 + 1 + kThreeHeld.chunks + 1);
  // Asking for more than was planned is an error, not a wait.
  EXPECT_FALSE(server.next(fetcher, 2, "b"));
}

TEST(FetchAheadTest, StopWhileTheFetchingWaitsForRoom) {
  FakeServer server;
  {
    FetchAhead fetcher = server.make({{"a", "b", "c", "d"}}, kThreeHeld);
    ASSERT_TRUE(server.waitFetches(kThreeHeld.chunks));
    server.giveStop();
    // The answers are there, but the restore is not to write them.
    auto chunk = server.next(fetcher, 0, "a");
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(chunk.error().find<Stopped>());
  }  // the thread has ended here
  EXPECT_EQ(server.log().size(), kThreeHeld.chunks);
}

TEST(FetchAheadTest, StopWhileTheRestoreWaitsForAFetchUnderWay) {
  FakeServer server;
  FetchAhead fetcher = server.make({{"a"}, {"wait"}});
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "a")), "a");
  std::thread stopper([&] {
    if (server.waitFetches(2)) server.giveStop();
  });
  auto chunk = server.next(fetcher, 1, "wait");
  stopper.join();
  ASSERT_FALSE(chunk);
  EXPECT_TRUE(chunk.error().find<Stopped>());
}

TEST(FetchAheadTest, KeepsSeveralRequestsUnderWayAcrossFilesAndHandsOutInOrder) {
  FakeServer server;
  std::vector<std::vector<std::string>> files = {{"slow1"}, {"slow2"}, {"slow3", "slow4"}, {"e"}, {"f"}, {"g"}};
  FetchAhead fetcher = server.make(files);
  ASSERT_TRUE(server.waitFetches(kFetchesInFlight));
  EXPECT_EQ(server.mostAtOnce(), kFetchesInFlight);
  // The first file's answer comes last: the writing still gets it first.
  for (const char* name : {"slow4", "slow3", "slow2"}) server.release(name);
  ASSERT_TRUE(server.waitChecks(kFetchesInFlight - 1));
  server.release("slow1");
  std::vector<std::string> got;
  for (size_t file = 0; file < files.size(); ++file) {
    for (const std::string& name : files[file]) got.push_back(bytesOf(server.next(fetcher, file, name)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"slow1", "slow2", "slow3", "slow4", "e", "f", "g"}));
  EXPECT_EQ(server.mostAtOnce(), kFetchesInFlight);
}

TEST(FetchAheadTest, AFailureAmongSeveralUnderWayEndsOnlyItsFile) {
  FakeServer server;
  FetchAhead fetcher = server.make({{"a"}, {"slowbad", "x"}, {"c"}, {"d"}});
  ASSERT_TRUE(server.waitFetches(kFetchesInFlight));
  server.release();
  EXPECT_EQ(bytesOf(server.next(fetcher, 0, "a")), "a");
  EXPECT_EQ(bytesOf(server.next(fetcher, 1, "slowbad")), "error: server said 404: Not Found");
  EXPECT_EQ(bytesOf(server.next(fetcher, 2, "c")), "c");
  EXPECT_EQ(bytesOf(server.next(fetcher, 3, "d")), "d");
}

TEST(FetchAheadTest, StopEndsEveryFetchUnderWay) {
  FakeServer server;
  {
    FetchAhead fetcher = server.make({{"wait1"}, {"wait2", "wait3"}, {"wait4"}, {"e"}, {"f"}});
    ASSERT_TRUE(server.waitFetches(kFetchesInFlight));
    std::thread stopper([&] { server.giveStop(); });
    auto chunk = server.next(fetcher, 0, "wait1");
    stopper.join();
    ASSERT_FALSE(chunk);
    EXPECT_TRUE(chunk.error().find<Stopped>());
  }  // every thread has ended here
  EXPECT_EQ(server.log().size(), kFetchesInFlight) << "no request starts after the stop";
}

TEST(FetchAheadTest, HoldsNoMoreBytesThanTheBoundAheadOfTheWriting) {
  FakeServer server;
  // Chunks of 7 bytes, and room for 20: a request starts only while the
  // answers there hold less, so at most three are there and the requests
  // under way beside them.
  std::vector<std::vector<std::string>> files;
  for (int i = 10; i < 40; ++i) files.push_back({"chunk" + std::to_string(i)});
  FetchBounds bounds{.chunks = 1000, .bytes = 20};
  FetchAhead fetcher = server.make(files, bounds);
  std::vector<std::string> got, wanted;
  for (size_t file = 0; file < files.size(); ++file) {
    ASSERT_TRUE(server.waitChecks(std::min(file + 3, files.size())));
    got.push_back(bytesOf(server.next(fetcher, file, files[file][0])));
    wanted.push_back(files[file][0]);
  }
  EXPECT_EQ(got, wanted);
  EXPECT_GE(server.ahead(), 3u);
  EXPECT_LE(server.ahead(), 3 + bounds.inFlight);
}

}  // namespace
}  // namespace ombrix
