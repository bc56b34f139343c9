/*
 * Tests the broadcast channel through its public interface: who receives which message, what a
 * slow receiver loses, and how a channel ends. Single receives are driven to their result with
 * block_on, while receives that must overlap with sends run as tasks on the shared Runtime and
 * hand back futures. Each test builds its own channels, so no messages pass from one test to
 * another.
 */
#include "core/engine/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>

#include "core/engine/runtime.hpp"

namespace bc::core::engine {
namespace {

using namespace std::chrono_literals;

// Has no time limit: with nothing held, nothing lost and a sender still alive it would block the
// test, so it is called only where an outcome is already due.
Received<int> receive(BroadcastReceiver<int>& rx) { return block_on(rx.receive()); }

// The dropped 0 takes no sequence number, so `first` starts at 0 and reads 1 there; `second`
// subscribes at 1 and reads 2 first.
TEST(Broadcast, ASubscriberSeesOnlyWhatWasSentAfterItSubscribed) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped, not an error
  auto first = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2), 2u);

  EXPECT_EQ(receive(first), Received<int>(1));
  EXPECT_EQ(receive(first), Received<int>(2));
  EXPECT_EQ(receive(second), Received<int>(2));
  EXPECT_EQ(block_on(second.receive_for(20ms)), std::unexpected(RecvError::timed_out()));

  // One deadline over several receives: what is there is read, then the deadline ends the wait.
  tx.send(3);
  tx.send(4);
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  // Held messages are returned before the deadline is looked at, so these two reads succeed even
  // if the 20ms have already passed.
  EXPECT_EQ(block_on(first.receive_until(deadline)), Received<int>(3));
  EXPECT_EQ(block_on(first.receive_until(deadline)), Received<int>(4));
  EXPECT_EQ(block_on(first.receive_until(deadline)), std::unexpected(RecvError::timed_out()));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

// Capacity 4: a receiver that fell further behind is told how many it lost, then reads the
// oldest messages still held, in order.
TEST(Broadcast, ALaggingReceiverLearnsHowManyItMissedAndGoesOnWithTheOldest) {
  struct Case {
    int sent;
    std::optional<std::uint64_t> missed;
    std::vector<int> then;
  };
  // Values equal sequence numbers here. With 5 sent, 0 is pushed out and the receiver at 0 finds
  // the oldest at 1: one missed, then 1 to 4.
  const std::vector<Case> cases = {
      {3, std::nullopt, {0, 1, 2}},
      {4, std::nullopt, {0, 1, 2, 3}},
      {5, 1, {1, 2, 3, 4}},
      {11, 7, {7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    BroadcastSender<int> tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    // The lag report takes a receive of its own; it moves the position but reads no message.
    if (c.missed) {
      EXPECT_EQ(receive(rx), std::unexpected(RecvError::lagged(*c.missed)));
    }
    for (int expected : c.then) EXPECT_EQ(receive(rx), Received<int>(expected));
    EXPECT_EQ(block_on(rx.receive_for(1ms)), std::unexpected(RecvError::timed_out()));
    // Having caught up, it sees new messages again without loss.
    tx.send(100);
    EXPECT_EQ(receive(rx), Received<int>(100));
  }
}

TEST(Broadcast, ReceiversDrainWhatIsHeldThenSeeClosedOnceEverySenderIsGone) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto copy = std::make_optional(*tx);
  auto rx = tx->subscribe();
  tx->send(1);
  tx->close();
  copy->send(2);  // one sender is still there
  EXPECT_EQ(receive(rx), Received<int>(1));
  // Destroys the last sender while 2 is still unread; held messages are delivered before closed is
  // reported.
  copy.reset();
  EXPECT_EQ(receive(rx), Received<int>(2));
  EXPECT_EQ(receive(rx), std::unexpected(RecvError::closed()));
  EXPECT_EQ(receive(rx), std::unexpected(RecvError::closed()));
  EXPECT_EQ(block_on(rx.receive_for(10s)), std::unexpected(RecvError::closed()));
}

TEST(Broadcast, AWaitingReceiverIsWokenBySendAndByClose) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  auto& runtime = Runtime::instance();
  // The send may run before or after this task parks; both orders yield 5, because the receiver
  // checks for messages and parks under one lock.
  auto pending = runtime.spawn(rx.receive_for(10s), asio::use_future);
  tx->send(5);
  EXPECT_EQ(pending.get(), Received<int>(5));
  // One receiver serves one receive at a time, so the first result is collected before this one
  // starts.
  pending = runtime.spawn(rx.receive(), asio::use_future);
  tx.reset();
  EXPECT_EQ(pending.get(), std::unexpected(RecvError::closed()));
}

// Several sender threads and several receiving tasks at once. Every receiver accounts for every
// message: it either read it (each sender's messages in the order sent) or was told it missed it.
TEST(Broadcast, EveryReceiverAccountsForEveryMessageUnderConcurrentSenders) {
  constexpr int kSenders = 4;
  constexpr int kEach = 250;
  constexpr int kReceivers = 4;
  // The first capacity holds all 1000 messages, so nothing can be lost; with 8, receivers may lag.
  for (const std::size_t capacity : {std::size_t{kSenders * kEach}, std::size_t{8}}) {
    SCOPED_TRACE(capacity);
    std::optional<BroadcastSender<int>> tx(std::in_place, capacity);
    struct Tally {
      std::uint64_t read = 0;
      std::uint64_t missed = 0;
      bool in_order = true;
    };
    std::vector<std::future<Tally>> tallies;
    for (int r = 0; r < kReceivers; ++r) {
      // The capture subscribes here, before any sender thread starts, so each receiver must
      // account for all 1000 messages.
      tallies.push_back(Runtime::instance().spawn(
          [rx = tx->subscribe()]() mutable -> asio::awaitable<Tally> {
            Tally t;
            // Starting at -1 lets message number 0 pass the order check.
            std::vector<int> last(kSenders, -1);
            for (;;) {
              auto m = co_await rx.receive();
              if (m) {
                ++t.read;
                // Undoes the senders' numbering: 607 is message 107 of sender 2.
                const int sender = *m / kEach;
                const int n = *m % kEach;
                // Gaps are allowed, since lagging skips messages; only a repeat or a step back
                // fails.
                if (n <= last[sender]) t.in_order = false;
                last[sender] = n;
              } else if (m.error().is_lagged()) {
                t.missed += m.error().missed;
              } else {
                // Without a deadline the remaining error is closed, which ends the task.
                co_return t;
              }
            }
          },
          asio::use_future));
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([copy = *tx, s] {
        for (int n = 0; n < kEach; ++n) copy.send(s * kEach + n);
      });
    }
    for (auto& t : senders) t.join();
    // The threads' copies are gone after the joins, so this drops the last sender; otherwise the
    // tasks would wait on and get() would block.
    tx.reset();
    for (auto& f : tallies) {
      const Tally t = f.get();
      EXPECT_EQ(t.read + t.missed, std::uint64_t{kSenders * kEach});
      EXPECT_TRUE(t.in_order);
      if (capacity >= kSenders * kEach) {
        EXPECT_EQ(t.missed, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace bc::core::engine
