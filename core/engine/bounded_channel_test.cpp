/*
 * Drives the bounded channel through its public handles: capacity, arrival order, closing, giving
 * up, and many threads at once. Operations meant to wait are spawned on a strand and watched
 * through futures, and `settle(strand)` comes before the next step because the tests depend on the
 * operation already being queued. `block_on` runs the other operations to their end on the calling
 * thread's behalf.
 */
#include "core/engine/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "core/engine/runtime.hpp"
#include "core/engine/runtime_test_support.hpp"

namespace bc::core::engine {
namespace {

using namespace std::chrono_literals;
using testing::settle;

// A zero wait only polls, so asking about a send that is still held back does not block the test.
bool ready(const std::future<SendResult<int>>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

TEST(BoundedChannel, AFullChannelHoldsSendersBackUntilThereIsRoom) {
  auto [tx, rx] = make_bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_full());
  EXPECT_EQ(refused.error().value, 3);

  auto strand = Runtime::instance().make_task_executor();
  auto waiting = asio::co_spawn(strand, tx.send(3), asio::use_future);
  settle(strand);
  EXPECT_FALSE(ready(waiting));
  // Taking 1 also moves the waiting 3 into the freed place under the same lock: the held messages
  // go from 1, 2 to 2, 3, and the send completes.
  EXPECT_EQ(block_on(rx.receive()), Received<int>(1));
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_EQ(block_on(rx.receive()), Received<int>(2));
  EXPECT_EQ(block_on(rx.receive()), Received<int>(3));
}

TEST(BoundedChannel, WaitingSendersAndReceiversAreServedInArrivalOrder) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  auto strand = Runtime::instance().make_task_executor();

  // Fills the single place, so that the three sends below have to queue.
  ASSERT_TRUE(tx.try_send(0).has_value());
  std::vector<std::future<SendResult<int>>> sends;
  for (int i = 1; i <= 3; ++i)
    sends.push_back(asio::co_spawn(strand, tx.send(i), asio::use_future));
  settle(strand);
  // Each receive lets in just the sender at the front of the queue, so the values come out in the
  // order the sends were started.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(block_on(rx.receive()), Received<int>(i));
  for (auto& s : sends) EXPECT_TRUE(s.get().has_value());

  std::vector<std::future<Received<int>>> receives;
  for (int i = 0; i < 3; ++i)
    receives.push_back(asio::co_spawn(strand, rx.receive(), asio::use_future));
  settle(strand);
  // Three sends succeed with a capacity of 1 because each value goes straight to a waiting
  // receiver and none is held.
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(receives[i].get(), Received<int>(10 + i));
}

// The channel is full (1, 2) and a sender waits with 3 when it closes, in each way it can.
TEST(BoundedChannel, ClosingFailsSendsAndLetsReceiversDrainFirst) {
  enum class How { receiver_closes, sender_closes, last_sender_gone, last_receiver_gone };
  for (const How how :
       {How::receiver_closes, How::sender_closes, How::last_sender_gone, How::last_receiver_gone}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto channel = make_bounded_channel<int>(2);
    // Moving leaves empty handles in the pair. A copy would keep the sender or receiver count
    // above zero, and the resets below would not close the channel.
    std::optional<BoundedSender<int>> tx(std::move(channel.first));
    std::optional<BoundedReceiver<int>> rx(std::move(channel.second));
    auto prober = *tx;  // a sender that outlives the others where needed
    ASSERT_TRUE(tx->try_send(1).has_value());
    ASSERT_TRUE(tx->try_send(2).has_value());
    auto strand = Runtime::instance().make_task_executor();
    auto waiting = asio::co_spawn(strand, tx->send(3), asio::use_future);
    // The send has to be under way before its handle is destroyed: it reads `state_` through the
    // handle when it starts and from then on keeps its own reference to the channel.
    settle(strand);

    switch (how) {
      case How::receiver_closes:
        rx->close();
        break;
      case How::sender_closes:
        tx->close();
        break;
      case How::last_sender_gone: {
        tx.reset();
        // `tx.reset()` lowers the sender count from 2 to 1 and this block's end lowers it to 0.
        // The move leaves `prober` empty, so the checks through it are skipped in this case.
        auto last = std::move(prober);  // destroyed at the end of this block
        break;
      }
      case How::last_receiver_gone:
        rx.reset();
        break;
    }
    const auto refused = waiting.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_closed());
    EXPECT_EQ(refused.error().value, 3);
    if (how != How::last_sender_gone) {
      // After an explicit close the channel still holds two messages, so this also shows that
      // `closed` is reported ahead of `full`.
      const auto late = prober.try_send(4);
      ASSERT_FALSE(late.has_value());
      EXPECT_TRUE(late.error().is_closed());
      EXPECT_TRUE(prober.is_closed());
      const auto late_wait = block_on(prober.send(5));
      ASSERT_FALSE(late_wait.has_value());
      EXPECT_TRUE(late_wait.error().is_closed());
    }
    if (how != How::last_receiver_gone) {
      EXPECT_EQ(block_on(rx->receive()), Received<int>(1));
      EXPECT_EQ(block_on(rx->receive()), Received<int>(2));
      EXPECT_EQ(block_on(rx->receive()), std::unexpected(RecvError::closed()));
      // The channel is found closed before any waiting starts, so the 10 seconds are not spent.
      EXPECT_EQ(block_on(rx->receive_for(10s)), std::unexpected(RecvError::closed()));
    }
  }
}

TEST(BoundedChannel, AWaitingReceiverSeesClosed) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  auto strand = Runtime::instance().make_task_executor();
  auto waiting = asio::co_spawn(strand, rx.receive(), asio::use_future);
  settle(strand);
  tx.close();
  EXPECT_EQ(waiting.get(), std::unexpected(RecvError::closed()));
}

// Giving up (time limit, cancellation) takes nothing out of the channel and puts nothing in.
TEST(BoundedChannel, AReceiveOrSendThatGivesUpLeavesTheChannelAsItWas) {
  auto [tx, rx] = make_bounded_channel<int>(1);
  EXPECT_EQ(block_on(rx.receive_for(20ms)), std::unexpected(RecvError::timed_out()));
  // Had the timed-out receiver stayed in the queue, it would be handed this message and the later
  // receive would not find it.
  ASSERT_TRUE(tx.try_send(1).has_value());

  auto strand = Runtime::instance().make_task_executor();
  asio::cancellation_signal cancel;
  auto send = asio::co_spawn(strand, tx.send(2),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  settle(strand);
  // Emitted on the strand that runs the send, because a cancellation signal must not be used at
  // the same time as the operation it cancels.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(send.get(), asio::system_error);

  EXPECT_EQ(block_on(rx.receive()), Received<int>(1));
  // Taking 1 made room, so the cancelled 2 would arrive here if its sender were still queued.
  EXPECT_EQ(block_on(rx.receive_for(20ms)), std::unexpected(RecvError::timed_out()));
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(block_on(rx.receive_for(10s)), Received<int>(3));
}

// Producer threads against consumer tasks through a small channel: every message arrives exactly
// once, and each consumer sees each producer's messages in the order sent.
TEST(BoundedChannel, ManyProducersAndConsumersDeliverEachMessageOnce) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  constexpr int kConsumers = 3;
  auto channel = make_bounded_channel<int>(4);
  std::optional<BoundedSender<int>> tx(std::move(channel.first));
  struct Seen {
    std::vector<int> values;
    bool in_order = true;
  };
  std::vector<std::future<Seen>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(Runtime::instance().spawn(
        [rx = channel.second]() -> asio::awaitable<Seen> {
          Seen seen;
          // Starting at -1 lets message number 0 count as in order.
          std::vector<int> last(kProducers, -1);
          for (;;) {
            auto m = co_await rx.receive();
            if (!m) co_return seen;
            // A message is producer * 500 + number, so 1203 is number 203 from producer 2.
            const int producer = *m / kEach;
            // Gaps are fine, since other consumers take messages too; only a number that repeats
            // or goes back breaks the order.
            if (*m % kEach <= last[producer]) seen.in_order = false;
            last[producer] = *m % kEach;
            seen.values.push_back(*m);
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([copy = *tx, p] {
      for (int n = 0; n < kEach; ++n) ASSERT_TRUE(block_on(copy.send(p * kEach + n)).has_value());
    });
  }
  for (auto& t : producers) t.join();
  // The last sender goes only after the producers are done. This closes the channel, which ends
  // the consumers' loops once it is drained; without it the `get()` calls below would wait
  // forever.
  tx.reset();
  std::vector<int> all;
  for (auto& f : consumers) {
    Seen seen = f.get();
    EXPECT_TRUE(seen.in_order);
    all.insert(all.end(), seen.values.begin(), seen.values.end());
  }
  // How messages fall to consumers varies between runs, so the merged values are sorted; equality
  // with 0 to 1999 then rules out both losses and duplicates.
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kEach);
  for (int i = 0; i < kProducers * kEach; ++i) expected[i] = i;
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace bc::core::engine
