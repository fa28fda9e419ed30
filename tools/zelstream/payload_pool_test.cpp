// The payload pool: size classes, reuse of given-back buffers of a fitting size, the limit on
// what a pool holds, every buffer given back exactly once, and a copier and a giver on two
// threads.
#include "tools/zelstream/payload_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Zelstream {
namespace {

std::vector<uint8_t> Bytes(size_t length, uint8_t fill) {
  return std::vector<uint8_t>(length, fill);
}

Payload CopyOf(PayloadPool& pool, const std::vector<uint8_t>& bytes) {
  return pool.Copy(bytes.data(), bytes.size());
}

TEST(PayloadPool, ClassesHoldTheirLengthsWithinAQuarter) {
  for (size_t k = 0; k < PayloadPool::kClasses; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(PayloadPool::ClassOf(PayloadPool::ClassBytes(k)), k);
    EXPECT_EQ(PayloadPool::ClassFor(PayloadPool::ClassBytes(k)), k);
    if (k > 0) {
      EXPECT_GT(PayloadPool::ClassBytes(k), PayloadPool::ClassBytes(k - 1));
    }
  }
  const size_t largest = PayloadPool::ClassBytes(PayloadPool::kClasses - 1);
  for (size_t length = 1; length <= largest; length = length * 9 / 8 + 1) {
    SCOPED_TRACE(length);
    const size_t k = PayloadPool::ClassFor(length);
    ASSERT_LT(k, PayloadPool::kClasses);
    EXPECT_GE(PayloadPool::ClassBytes(k), length);
    EXPECT_LE(PayloadPool::ClassBytes(k), std::max<size_t>(PayloadPool::kSmallest, length * 5 / 4));
    // A buffer joins the class below its capacity: it always holds what that class promises.
    EXPECT_LE(PayloadPool::ClassBytes(PayloadPool::ClassOf(length + PayloadPool::kSmallest)),
              length + PayloadPool::kSmallest);
  }
  EXPECT_EQ(PayloadPool::ClassOf(PayloadPool::kSmallest - 1), PayloadPool::kClasses);
  EXPECT_EQ(PayloadPool::ClassFor(static_cast<size_t>(1) << 40), PayloadPool::kClasses);
}

TEST(PayloadPool, AGivenBackBufferOfAFittingSizeIsReused) {
  const auto pool = PayloadPool::Make();
  const uint8_t* first = nullptr;
  {
    const Payload payload = CopyOf(*pool, Bytes(30000, 1));
    first = payload.data();
    EXPECT_EQ(pool->counts().out, 1u);
  }
  EXPECT_EQ(pool->counts().out, 0u);
  EXPECT_EQ(pool->counts().spares, 1u);
  // Somewhat smaller: the same buffer.
  const Payload again = CopyOf(*pool, Bytes(20000, 2));
  EXPECT_EQ(again.data(), first);
  ASSERT_EQ(again.size(), 20000u);
  EXPECT_EQ(again[19999], 2);
  // Far smaller: not a buffer fifteen times its size.
  Payload small = CopyOf(*pool, Bytes(2000, 3));
  small.Release();
  const Payload big = CopyOf(*pool, Bytes(90000, 4));
  const PayloadCounts counts = pool->counts();
  EXPECT_EQ(counts.made, 3u);
  EXPECT_EQ(counts.reused, 1u);
  EXPECT_EQ(counts.out, 2u);
  EXPECT_EQ(counts.spares, 1u);
}

TEST(PayloadPool, EveryBufferIsGivenBackOnceWhateverHoldsIt) {
  const auto pool = PayloadPool::Make();
  {
    Payload a = CopyOf(*pool, Bytes(5000, 1));
    Payload b = std::move(a);  // handed on: a gives nothing back
    EXPECT_TRUE(a.empty());    // NOLINT(bugprone-use-after-move): what a move leaves is checked
    Payload c = CopyOf(*pool, Bytes(5000, 2));
    c = std::move(b);  // c's own buffer goes back, b's is c's now
    EXPECT_EQ(pool->counts().out, 1u);
    const Payload copy = c;  // a copy holds bytes of its own
    EXPECT_NE(copy.data(), c.data());
    EXPECT_EQ(copy[4999], 1);
    EXPECT_EQ(pool->counts().out, 1u);
    c.Release();
    c.Release();
    EXPECT_TRUE(c.empty());
    std::vector<Payload> many;
    many.reserve(50);
    for (int i = 0; i < 50; ++i) many.push_back(CopyOf(*pool, Bytes(5000, 3)));
    many.erase(many.begin(), many.begin() + 25);
    EXPECT_EQ(pool->counts().out, 25u);
  }
  const PayloadCounts counts = pool->counts();
  EXPECT_EQ(counts.out, 0u);
  EXPECT_EQ(counts.spares + counts.freed, counts.made);
}

TEST(PayloadPool, APoolNeverKeepsMoreThanItsLimit) {
  const auto tally = std::make_shared<PayloadTally>();
  const auto pool = PayloadPool::Make(8, tally);
  {
    std::vector<Payload> out;
    out.reserve(20);
    for (int i = 0; i < 20; ++i) out.push_back(CopyOf(*pool, Bytes(4000, 1)));
    EXPECT_EQ(pool->counts().made, 20u);
  }
  PayloadCounts counts = pool->counts();
  EXPECT_EQ(counts.spares, 8u);
  EXPECT_EQ(counts.freed, 12u);
  // Within the limit nothing more is made.
  for (int round = 0; round < 5; ++round) {
    std::vector<Payload> out;
    out.reserve(8);
    for (int i = 0; i < 8; ++i) out.push_back(CopyOf(*pool, Bytes(4000, 2)));
  }
  counts = pool->counts();
  EXPECT_EQ(counts.made, 20u);
  EXPECT_EQ(counts.reused, 40u);
  // Spares of another size give way to the sizes in use, one for each that is missing.
  for (int i = 0; i < 20; ++i) CopyOf(*pool, Bytes(300000, 3));
  counts = pool->counts();
  EXPECT_EQ(counts.made, 21u);
  EXPECT_EQ(counts.spares, 8u);
  EXPECT_LE(counts.peakHeld, 8u + 12u);
  EXPECT_EQ(tally->counts().made, counts.made);
  EXPECT_EQ(tally->counts().spares, counts.spares);
  EXPECT_EQ(tally->counts().out, 0u);
}

TEST(PayloadPool, ACopierAndAGiverOnTwoThreads) {
  const auto pool = PayloadPool::Make(64);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Payload> queue;
  bool done = false;
  constexpr int kPictures = 20000;
  std::thread giver([&] {
    for (int taken = 0; taken < kPictures;) {
      Payload payload;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) break;
        payload = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      const size_t length = 3000 + static_cast<size_t>(taken % 7) * 1000;
      ASSERT_EQ(payload.size(), length);
      ASSERT_EQ(payload[length - 1], static_cast<uint8_t>(taken));
      ++taken;
    }
  });
  std::vector<uint8_t> bytes;
  for (int i = 0; i < kPictures; ++i) {
    bytes.assign(3000 + static_cast<size_t>(i % 7) * 1000, static_cast<uint8_t>(i));
    Payload payload = CopyOf(*pool, bytes);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return queue.size() < 40; });
    queue.push_back(std::move(payload));
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  giver.join();
  const PayloadCounts counts = pool->counts();
  EXPECT_EQ(counts.out, 0u);
  EXPECT_LE(counts.peakHeld, 64u);
  // A few dozen buffers for twenty thousand pictures.
  EXPECT_LT(counts.made, static_cast<uint64_t>(kPictures / 50));
  EXPECT_EQ(counts.made + counts.reused, static_cast<uint64_t>(kPictures));
}

}  // namespace
}  // namespace Zelstream
