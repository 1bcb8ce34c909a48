/*
 * Tests the bounded queue from three sides: the order and the dropping of elements, the eventfd
 * that signals them, and pushes from several threads at once. All but the last test run on a
 * single thread, so their results do not depend on scheduling.
 */
#include "watch/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/test_support.h"

namespace {

std::unique_ptr<BoundedQueue<int>> makeQueue(size_t capacity) {
  auto queue = BoundedQueue<int>::create(capacity);
  // The streamed message is evaluated only on failure, so error() is not called on a result that
  // holds a queue.
  EXPECT_TRUE(queue) << queue.error().message;
  return std::move(*queue);
}

}  // namespace

TEST(BoundedQueue, DropsWhatFindsItFullAndKeepsOrder) {
  struct Case {
    const char* fault;
    size_t capacity;
  };
  for (const Case& c : std::vector<Case>{
           {.fault = "result queue of one holds a second list", .capacity = 1},
           {.fault = "signal queue of four grows past four", .capacity = 4},
       }) {
    SCOPED_TRACE(c.fault);
    auto queue = makeQueue(c.capacity);
    for (size_t i = 0; i < c.capacity; ++i) EXPECT_TRUE(queue->tryPush(static_cast<int>(i)));
    // The refused element must leave no trace: the pops below expect just the accepted ones,
    // oldest first.
    EXPECT_FALSE(queue->tryPush(-1));
    for (size_t i = 0; i < c.capacity; ++i) EXPECT_EQ(queue->tryPop(), static_cast<int>(i));
    EXPECT_EQ(queue->tryPop(), std::nullopt);
  }
}

TEST(BoundedQueue, RingWrapsAround) {
  auto queue = makeQueue(3);
  ASSERT_TRUE(queue->tryPush(0));
  // One element stays queued between rounds, so the head moves on by one each time and passes the
  // end of the three slots several times.
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(queue->tryPush(i));
    EXPECT_EQ(queue->tryPop(), i - 1);
  }
  EXPECT_EQ(queue->tryPop(), 9);
}

TEST(BoundedQueue, DescriptorReadableExactlyWhileElementsQueued) {
  auto queue = makeQueue(2);
  EXPECT_FALSE(readable(queue->fd(), 0));
  queue->tryPush(1);
  queue->tryPush(2);
  queue->tryPush(3);  // dropped: must not disturb the signal
  EXPECT_TRUE(readable(queue->fd(), 0));
  queue->tryPop();
  EXPECT_TRUE(readable(queue->fd(), 0));
  queue->tryPop();
  EXPECT_FALSE(readable(queue->fd(), 0));
  queue->tryPush(4);
  EXPECT_TRUE(readable(queue->fd(), 0));
}

TEST(BoundedQueue, ConcurrentProducersNeverOverfill) {
  auto queue = makeQueue(256);
  std::atomic<int> accepted = 0;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) accepted += queue->tryPush(i) ? 1 : 0;
    });
  for (auto& p : producers) p.join();
  // Nothing is popped while the producers run, so of 4000 pushes exactly the capacity is accepted.
  EXPECT_EQ(accepted, 256);
  int popped = 0;
  while (queue->tryPop()) ++popped;
  EXPECT_EQ(popped, 256);
  EXPECT_FALSE(readable(queue->fd(), 0));
}
