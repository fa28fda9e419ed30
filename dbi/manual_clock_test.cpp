// The test clock: a still clock's wait ends only when an advance reaches its deadline (and a
// notification still wakes it), a running clock's wait ends by itself or sooner by an advance,
// and a test can see the moment a thread starts waiting for a given time.
#include "dbi/manual_clock.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kPatience{10000};

// One waiter on its own lock and condition variable, on a thread of its own.
class Waiter {
 public:
  Waiter(Clock& clock, Clock::TimePoint deadline)
      : result_(std::async(std::launch::async, [this, &clock, deadline] {
          MutexLock lock(mutex_);
          while (!notified_) {
            if (!clock.WaitUntil(condition_, lock, deadline)) return false;
          }
          return true;
        })) {}

  // A waiter left asleep (a failed test) is woken, so that its thread ends.
  ~Waiter() { Notify(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Notify() {
    {
      MutexLock lock(mutex_);
      notified_ = true;
    }
    condition_.NotifyAll();
  }
  bool Ended() { return result_.wait_for(milliseconds(0)) == std::future_status::ready; }
  // True when notified, false when the deadline passed.
  bool Result() { return result_.get(); }

 private:
  Mutex mutex_;
  CondVar condition_;
  bool notified_ ZEL_GUARDED_BY(mutex_) = false;
  std::future<bool> result_;
};

TEST(ManualClock, AStillClockMovesOnlyWhenAdvanced) {
  ManualClock clock;
  const Clock::TimePoint start = clock.Now();
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(milliseconds(250));
  EXPECT_EQ(clock.Now(), start + milliseconds(250));
}

// A still clock and a waiter asleep until a minute from its start.
class StillClockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint64_t before = clock_.waitsBegun();
    waiter_ = std::make_unique<Waiter>(clock_, deadline_);
    ASSERT_TRUE(clock_.AwaitWaiter(deadline_, before, kPatience));
  }

  ManualClock clock_;
  const Clock::TimePoint deadline_ = clock_.Now() + seconds(60);
  std::unique_ptr<Waiter> waiter_;
};

TEST_F(StillClockWait, EndsWhenAnAdvanceReachesItsDeadlineAndNotBefore) {
  clock_.Advance(seconds(59));
  // An advance short of the deadline wakes nobody; the waiter is still asleep for it.
  ASSERT_TRUE(clock_.AwaitWaiter(deadline_, 0, kPatience));
  EXPECT_FALSE(waiter_->Ended());
  clock_.Advance(seconds(1));
  EXPECT_FALSE(waiter_->Result()) << "the deadline passed";
}

TEST_F(StillClockWait, ANotificationEndsItBeforeItsDeadline) {
  waiter_->Notify();
  EXPECT_TRUE(waiter_->Result());
  EXPECT_EQ(clock_.Now(), deadline_ - seconds(60));
}

TEST(ManualClock, AWaitForTheTimeAlreadyReachedEndsAtOnce) {
  ManualClock clock;
  Waiter waiter(clock, clock.Now());
  EXPECT_FALSE(waiter.Result());
}

TEST(ManualClock, ARunningClockRunsAndAnAdvanceSkipsAhead) {
  ManualClock clock(ManualClock::Flow::kRunning);
  const Clock::TimePoint start = clock.Now();
  // Runs by itself: a short wait ends without an advance.
  Waiter shortWait(clock, start + milliseconds(20));
  EXPECT_FALSE(shortWait.Result());
  EXPECT_GE(clock.Now() - start, milliseconds(20));

  const Clock::TimePoint far = clock.Now() + seconds(3600);
  const uint64_t before = clock.waitsBegun();
  Waiter longWait(clock, far);
  ASSERT_TRUE(clock.AwaitWaiter(far, before, kPatience));
  clock.Advance(seconds(3600));
  EXPECT_FALSE(longWait.Result());
  EXPECT_GE(clock.Now(), far);
}

TEST(ManualClock, EveryAdvanceEndsTheWaitItReachesWhileOtherNotificationsCome) {
  // One thread waits for one millisecond after another, and is notified besides all the time;
  // the test advances a millisecond whenever it sleeps for the next. A wake-up lost between a
  // look at the time and the sleep would leave it asleep and the next wait would never begin.
  ManualClock clock;
  const Clock::TimePoint start = clock.Now();
  constexpr int kSteps = 300;
  Mutex mutex;
  CondVar condition;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    MutexLock lock(mutex);
    for (int step = 1; step <= kSteps; ++step) {
      while (clock.WaitUntil(condition, lock, start + milliseconds(step))) {
      }
    }
    done = true;
  });
  std::thread noise([&] {
    while (!done) condition.NotifyAll();
  });
  for (int step = 1; step <= kSteps; ++step) {
    ASSERT_TRUE(clock.AwaitWaiter(start + milliseconds(step), 0, kPatience)) << "step " << step;
    clock.Advance(milliseconds(1));
  }
  waiter.join();
  noise.join();
  EXPECT_TRUE(done);
}

TEST(ManualClock, AwaitingAWaiterThatNeverComesGivesUpAfterItsPatience) {
  ManualClock clock;
  EXPECT_FALSE(clock.AwaitWaiter(clock.Now() + seconds(1), clock.waitsBegun(), milliseconds(20)));
}

}  // namespace
}  // namespace Zel::DBI
