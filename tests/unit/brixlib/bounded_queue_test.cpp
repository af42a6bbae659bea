/*
 * Checks a bounded first-in, first-out queue used between threads: what producers get when it is
 * full, and how close, interrupt and stop end a consumer's wait. Blocking cases run one side in a
 * jthread and use a 20 ms sleep, so that the wait is most likely under way when the event comes.
 * The 5 s limits only bound a failing run.
 */
#include "brixlib/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace brix {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, TryPushRefusesWhenFullAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.PushFor(3, 10ms));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
}

TEST(BoundedQueueTest, PushEvictingOldestDropsTheOldestWhenFull) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.PushEvictingOldest(1), std::nullopt);
  EXPECT_EQ(q.PushEvictingOldest(2), std::nullopt);
  // At capacity 2 the push of 3 evicts 1 and returns it; nullopt means that nothing was lost.
  EXPECT_EQ(q.PushEvictingOldest(3), 1);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  q.Close();
  EXPECT_EQ(q.PushEvictingOldest(4), 4) << "a closed queue hands the item back";
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BoundedQueueTest, PushForWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread consumer([&] {
    std::this_thread::sleep_for(20ms);
    q.Pop();
  });
  EXPECT_TRUE(q.PushFor(2, 5s));
  consumer.join();
  EXPECT_EQ(q.Pop(), 2);
}

TEST(BoundedQueueTest, CloseWakesWaitersAndDrains) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TryPush(7));
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  // Close refuses new items but keeps the stored ones, so nullopt comes only after the 7 is taken.
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);

  BoundedQueue<int> empty(1);
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    empty.Close();
  });
  EXPECT_EQ(empty.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, StopTokenEndsAWaitingPop) {
  BoundedQueue<int> q(1);
  // Starts at 0 so that nullopt at the end proves Pop returned and had no item.
  std::optional<int> got = 0;
  std::jthread consumer([&](std::stop_token stop) { got = q.Pop(stop); });
  std::this_thread::sleep_for(20ms);
  consumer.request_stop();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueueTest, PopAllTakesEverythingInOrderAndMakesRoomForAWaitingProducer) {
  BoundedQueue<int> q(3);
  // The 99 shows that PopAll replaces what the batch held instead of appending to it.
  std::deque<int> batch{99};
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.TryPush(i));
  // Whether this thread is already waiting or starts late, 4 cannot enter before PopAll empties
  // the full queue, so the first batch is exactly 1, 2, 3.
  std::jthread producer([&] { EXPECT_TRUE(q.PushFor(4, 5s)); });
  ASSERT_TRUE(q.PopAll(batch));
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));
  producer.join();
  EXPECT_EQ(q.Size(), 1u);
  ASSERT_TRUE(q.PopAll(batch));
  EXPECT_EQ(batch, std::deque<int>{4});

  std::jthread consumer([&](std::stop_token stop) { EXPECT_FALSE(q.PopAll(batch, stop)); });
  std::this_thread::sleep_for(20ms);
  consumer.request_stop();
  consumer.join();
  EXPECT_TRUE(batch.empty());
}

TEST(BoundedQueueTest, InterruptReturnsAWaitingOrTheNextConsumerOnce) {
  BoundedQueue<int> q(3);
  std::deque<int> batch{99};
  std::jthread consumer([&] { EXPECT_FALSE(q.PopAll(batch)); });
  std::this_thread::sleep_for(20ms);
  q.Interrupt();
  consumer.join();
  EXPECT_TRUE(batch.empty());

  // Before the wait: the next consumer returns at once, with whatever is waiting, and only once.
  q.Interrupt();
  EXPECT_EQ(q.PopFor(5s), std::nullopt);
  q.Interrupt();
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.PopFor(20ms), std::nullopt) << "the interrupt was taken by the pop before";
  ASSERT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.PopAll(batch));
  EXPECT_EQ(batch, std::deque<int>{2});
}

TEST(BoundedQueueTest, SetCapacityChangesWhenTryPushRefuses) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  // The stored 1 still counts, so the new capacity leaves room for one more item.
  q.SetCapacity(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
}

}  // namespace
}  // namespace brix
