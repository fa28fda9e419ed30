// The live queue's two-second bound and its dropping up to the next key frame.
#include "dbi/live_queue.h"

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

LivePicture Picture(int64_t id, uint64_t time, bool key) {
  LivePicture picture;
  picture.sampleId = id;
  picture.time = time;
  picture.differentialType = key ? 0 : 1;
  picture.bytes = std::make_shared<const std::vector<uint8_t>>(1, 0);
  return picture;
}

std::vector<int64_t> Drain(LiveQueue& queue) {
  std::vector<int64_t> ids;
  while (std::optional<LivePicture> picture = queue.Pop()) ids.push_back(picture->sampleId);
  return ids;
}

TEST(LiveQueue, KeepsTwoSecondsInOrder) {
  LiveQueue queue;
  for (int i = 0; i <= 50; ++i) queue.Push(Picture(i + 1, 1000 + i * 40, i % 25 == 0));
  // 50 * 40 ms = 2000 ms: exactly two seconds stay.
  EXPECT_EQ(queue.size(), 51u);
  EXPECT_EQ(queue.dropped(), 0u);
  const std::vector<int64_t> ids = Drain(queue);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 51);
}

TEST(LiveQueue, OverflowDropsUpToTheNextKeyFrame) {
  LiveQueue queue;
  // Key frames at ids 1, 26, 51 (every second); one picture more than two seconds.
  for (int i = 0; i <= 51; ++i) queue.Push(Picture(i + 1, i * 40, i % 25 == 0));
  EXPECT_EQ(queue.dropped(), 25u);
  std::optional<LivePicture> first = queue.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sampleId, 26);
  EXPECT_TRUE(first->flags & kLiveFlagKeyFrame);
  EXPECT_TRUE(first->flags & kLiveFlagAfterDrop);
  EXPECT_EQ(queue.size(), 26u);
}

TEST(LiveQueue, WithoutALaterKeyFrameDifferentialPicturesWaitForOne) {
  LiveQueue queue;
  queue.Push(Picture(1, 0, true));
  for (int i = 1; i <= 60; ++i) queue.Push(Picture(i + 1, i * 40, false));
  // The overflow emptied the queue: nothing decodable is left.
  EXPECT_TRUE(queue.empty());
  queue.Push(Picture(100, 3000, false));
  EXPECT_TRUE(queue.empty());
  queue.Push(Picture(101, 3040, true));
  std::optional<LivePicture> next = queue.Pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sampleId, 101);
  EXPECT_TRUE(next->flags & kLiveFlagAfterDrop);
  // Ids 1 to 52 went with the overflow, 53 to 61 and 100 while no key frame had come.
  EXPECT_EQ(queue.dropped(), 62u);
}

TEST(LiveQueue, CountBoundForStampsThatDoNotAdvance) {
  LiveQueue queue;
  for (size_t i = 0; i < LiveQueue::kMaxPictures + 10; ++i) {
    queue.Push(Picture(static_cast<int64_t>(i + 1), 500, i % 100 == 0));
  }
  EXPECT_LE(queue.size(), LiveQueue::kMaxPictures);
  EXPECT_GT(queue.dropped(), 0u);
  EXPECT_EQ(queue.Pop()->differentialType, 0);
}

}  // namespace
}  // namespace Zel::DBI
