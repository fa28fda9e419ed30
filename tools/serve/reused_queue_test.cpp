// The reused queue: first in, first out through pushes, pops, a removal, the dropping of what
// was popped, and a swap; the front's contents are given up when it is popped.
#include "tools/serve/reused_queue.h"

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace ZelServe {
namespace {

TEST(ReusedQueue, KeepsItsOrderThroughPopsRemovalsAndCompaction) {
  ReusedQueue<std::shared_ptr<int>> queue;
  int next = 0;
  for (; next < 10; ++next) queue.push_back(std::make_shared<int>(next));
  const std::weak_ptr<int> first = queue.front();
  queue.pop_front();
  EXPECT_TRUE(first.expired());  // given up at once, not when its slot is reused
  queue.erase_if([](const std::shared_ptr<int>& item) { return *item % 3 == 0; });
  std::vector<int> seen;
  for (const std::shared_ptr<int>& item : queue) seen.push_back(*item);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 4, 5, 7, 8}));
  EXPECT_EQ(*queue[2], 4);
  EXPECT_EQ(*queue.back(), 8);
  // A steady stream, one in and one out, through many droppings of the popped part.
  std::deque<int> model(seen.begin(), seen.end());
  for (int i = 0; i < 5000; ++i) {
    queue.push_back(std::make_shared<int>(next));
    model.push_back(next++);
    ASSERT_EQ(*queue.front(), model.front()) << i;
    queue.pop_front();
    model.pop_front();
    ASSERT_EQ(queue.size(), model.size());
  }
  ReusedQueue<std::shared_ptr<int>> other;
  other.swap(queue);
  EXPECT_TRUE(queue.empty());
  ASSERT_EQ(other.size(), 6u);
  EXPECT_EQ(*other.front(), model.front());
  other.clear();
  EXPECT_TRUE(other.empty());
}

}  // namespace
}  // namespace ZelServe
