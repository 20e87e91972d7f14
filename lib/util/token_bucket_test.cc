#include "util/token_bucket.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// Simulated time: a wait moves the clock on by its span at once.
class FakeClock : public PaceClock {
 public:
  std::chrono::nanoseconds now() override { return at; }
  bool waitFor(std::chrono::nanoseconds span, const StopSignal*) override {
    at += span;
    return false;
  }
  std::chrono::nanoseconds at{1h};  // not zero: the bucket must not rely on a clock that starts at 0
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Sends `bytes` as a caller of the bucket does: waits as long as it says,
// then asks again.
void take(TokenBucket& bucket, FakeClock& clock, int64_t bytes) {
  for (auto wait = bucket.tryTake(bytes); wait > 0ns; wait = bucket.tryTake(bytes)) clock.waitFor(wait, nullptr);
}

TEST(TokenBucketTest, BytesOverAnySpanStayWithinRateDepthAndOneBody) {
  struct Case {
    const char* what;
    int64_t rate;
    std::vector<int64_t> bodies;  // taken one after another, repeated
  } cases[] = {
      {"4 MiB chunks at 5 MB/s", 5'000'000, {4 << 20}},
      {"4 MiB chunks at 800 KiB/s", 800 << 10, {4 << 20}},
      {"small and large bodies", 1'000'000, {100, 4 << 20, 70'000, 1, 2 << 20}},
      {"bodies below the depth", 100'000, {1000, 5000}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    const auto start = clock.at;
    TokenBucket bucket(clock, c.rate);
    const double depth = static_cast<double>(c.rate / TokenBucket::kDepthDivisor);
    int64_t largest = 0, sent = 0;
    for (int round = 0; round < 50; ++round) {
      for (int64_t body : c.bodies) {
        take(bucket, clock, body);
        largest = std::max(largest, body);
        sent += body;
        // Everything that went so far, this body included, had to fit
        // (give or take a byte of the clock's rounding).
        EXPECT_LE(static_cast<double>(sent),
                  static_cast<double>(c.rate) * seconds(clock.at - start) + depth + largest + 1)
            << c.what << " after " << sent << " bytes";
      }
    }
    // And the limit is not undercut: the last body went as soon as the
    // bodies before it (less the depth) were paid off at the rate.
    double achieved = (static_cast<double>(sent - c.bodies.back()) - depth) / seconds(clock.at - start);
    EXPECT_NEAR(achieved, static_cast<double>(c.rate), 0.01 * static_cast<double>(c.rate)) << c.what;
  }
}

TEST(TokenBucketTest, NoLimitNeverWaits) {
  FakeClock clock;
  TokenBucket bucket(clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.tryTake(4 << 20), 0ns);
  bucket.setRate(1000);
  bucket.setRate(0);
  EXPECT_EQ(bucket.tryTake(1 << 30), 0ns);
  EXPECT_EQ(bucket.tryTake(1 << 30), 0ns);
}

TEST(TokenBucketTest, ABodyThatMustWaitIsNotCounted) {
  FakeClock clock;
  TokenBucket bucket(clock, 1000);
  ASSERT_EQ(bucket.tryTake(10'000), 0ns);  // ten seconds of debt, less the depth of 100
  EXPECT_NEAR(seconds(bucket.tryTake(10)), 9.9, 1e-6);
  EXPECT_NEAR(seconds(bucket.tryTake(10)), 9.9, 1e-6) << "asking again adds nothing to the debt";
  clock.at += 4s;
  EXPECT_NEAR(seconds(bucket.tryTake(10)), 5.9, 1e-6);
  // The debt is what it was: paid off in 9.9 seconds, no more.
  take(bucket, clock, 10);
  EXPECT_NEAR(seconds(clock.at - 1h), 9.9, 0.01);
}

TEST(TokenBucketTest, ANewRateTakesEffectAtTheNextBody) {
  FakeClock clock;
  TokenBucket bucket(clock, 1'000'000);
  take(bucket, clock, 1'100'000);  // 100,000 in the bucket, one second of debt
  bucket.setRate(100'000);         // the debt is now ten seconds
  take(bucket, clock, 1);
  EXPECT_NEAR(seconds(clock.at - 1h), 10.0, 0.01);
  bucket.setRate(0);
  take(bucket, clock, 1 << 30);
  bucket.setRate(1000);  // a fresh limit starts without debt
  EXPECT_EQ(bucket.tryTake(1), 0ns);
}

}  // namespace
}  // namespace ombrix
