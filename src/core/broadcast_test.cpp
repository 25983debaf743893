/*
 * Drives the broadcast channel through its public handles and checks what receivers get, when
 * items are freed and when waiters are called. Most cases run on one thread, where a send or a
 * close calls the due waiters before it returns, so plain counters can be read straight after. Two
 * cases use threads: one holds a sender inside a waiter's call while the receiver lets go, the
 * other has four senders race two readers. Expected results include lag reports and the end of the
 * channel, since both arrive through the same variant as the items.
 */
#include "core/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace yw {
namespace {

// T has to be named at each call, because it cannot be deduced from a nested class of
// Broadcast<T>. An empty receive throws, so the test stops there instead of reading an empty
// optional.
template <class T>
Received<T> must_receive(typename Broadcast<T>::Receiver& receiver) {
  auto got = receiver.try_receive();
  if (!got) throw std::runtime_error("nothing to receive");
  return std::move(*got);
}

TEST(Broadcast, ReceiversSeeOnlyWhatWasSentAfterTheySubscribed) {
  Broadcast<std::string> channel(8);
  channel.send("before anyone listens");
  auto first = channel.subscribe();
  channel.send("a");
  auto second = channel.subscribe();
  channel.send("b");
  channel.send("c");

  // The pairs hold pointers because receivers cannot be copied, and an initializer list copies its
  // elements.
  for (const auto& [receiver, want] :
       {std::pair{&first, std::vector<std::string>{"a", "b", "c"}},
        std::pair{&second, std::vector<std::string>{"b", "c"}}}) {
    for (const std::string& text : want) EXPECT_EQ(must_receive<std::string>(*receiver), Received<std::string>(text));
    EXPECT_FALSE(receiver->try_receive().has_value());
  }
}

TEST(Broadcast, SlowReceiverLosesTheOldestAndHearsHowMany) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent;
    std::uint64_t lag;  // 0: none
    int next;
  };
  // Take "far behind": 11 items sent through 4 slots leave 11 - 4 = 7 as the oldest, so items 0 to
  // 6 are reported as a lag of 7 and reading goes on with 7, 8, 9 and 10.
  const Case cases[] = {
      {"exactly full", 4, 4, 0, 0},
      {"one over", 4, 5, 1, 1},
      {"far behind", 4, 11, 7, 7},
      {"the hub's room, one over", 8192, 8193, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<int> channel(c.capacity);
    auto slow = channel.subscribe();
    for (int i = 0; i < c.sent; ++i) channel.send(i);
    // Without an expected lag the first take has to be the item itself, so an unwanted report
    // fails the check after this one.
    if (c.lag) {
      EXPECT_EQ(must_receive<int>(slow), Received<int>(Lagged{c.lag}));
    }
    EXPECT_EQ(must_receive<int>(slow), Received<int>(c.next));
    // After the report it reads on without a gap to the newest.
    int last = c.next;
    // Ends because the sender is still alive and a drained open channel gives nothing; a closed
    // one would go on giving ChannelClosed.
    while (auto got = slow.try_receive()) {
      ASSERT_EQ(*got, Received<int>(last + 1));
      ++last;
    }
    EXPECT_EQ(last, c.sent - 1);
  }
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
  std::optional<Broadcast<int>> channel(std::in_place, 4);
  auto receiver = channel->subscribe();
  // The copy shares one Closer with the original, so resetting the original does not close the
  // channel.
  std::optional<Broadcast<int>> copy = *channel;
  channel->send(1);
  channel.reset();
  EXPECT_EQ(must_receive<int>(receiver), Received<int>(1));
  EXPECT_FALSE(receiver.try_receive().has_value()) << "a copy still sends";
  copy->send(2);
  copy.reset();
  EXPECT_EQ(must_receive<int>(receiver), Received<int>(2));
  EXPECT_EQ(must_receive<int>(receiver), Received<int>(ChannelClosed{}));
}

TEST(Broadcast, ItemsAreFreedOnceNoReceiverStillNeedsThem) {
  Broadcast<std::shared_ptr<int>> channel(4);
  auto unheard = std::make_shared<int>(0);
  std::weak_ptr<int> unheard_watch = unheard;
  channel.send(std::move(unheard));
  EXPECT_TRUE(unheard_watch.expired()) << "kept with nobody subscribed";

  auto fast = channel.subscribe();
  std::optional<Broadcast<std::shared_ptr<int>>::Receiver> slow = channel.subscribe();
  // Two receivers are subscribed, so the slot starts with 2 takes remaining. The fast one brings
  // it to 1 and gets a copy, and the slot keeps its own until the slow receiver's release brings
  // the count to 0.
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  channel.send(std::move(item));
  (void)must_receive<std::shared_ptr<int>>(fast);
  EXPECT_FALSE(watch.expired()) << "the slow receiver has not taken it";
  slow.reset();
  EXPECT_TRUE(watch.expired()) << "kept after the only receiver that needed it left";
}

struct CountingWaiter final : BroadcastWaiter {
  void ready() override { ++woken; }
  int woken = 0;
};

TEST(Broadcast, WakeUpIsCalledOnceWhenSomethingArrivesUnlessCancelled) {
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  CountingWaiter waiter;
  ASSERT_TRUE(receiver.notify_when_ready(waiter));
  channel.send(1);
  channel.send(2);
  EXPECT_EQ(waiter.woken, 1);
  // Both items are still untaken, so the call refuses and registers nothing. The cancel after it
  // finds no registration and no call under way, and returns false at once.
  EXPECT_FALSE(receiver.notify_when_ready(waiter)) << "items are waiting";
  EXPECT_FALSE(receiver.cancel_notify());

  (void)must_receive<int>(receiver);
  (void)must_receive<int>(receiver);
  ASSERT_TRUE(receiver.notify_when_ready(waiter));
  // The second call finds the waiter already listed and only updates its entry, so a single cancel
  // is enough to leave nothing behind for the next send to call.
  ASSERT_TRUE(receiver.notify_when_ready(waiter)) << "registering again replaces, it does not add";
  EXPECT_TRUE(receiver.cancel_notify());
  channel.send(3);
  EXPECT_EQ(waiter.woken, 1);

  (void)must_receive<int>(receiver);
  ASSERT_TRUE(receiver.notify_when_ready(waiter));
  channel.send(4);
  EXPECT_EQ(waiter.woken, 2) << "registered once, woken once";

  (void)must_receive<int>(receiver);
  // Moving leaves `channel` without a share, which makes `last` the only sender; resetting it
  // closes the channel.
  std::optional<Broadcast<int>> last = std::move(channel);
  ASSERT_TRUE(receiver.notify_when_ready(waiter));
  last.reset();
  EXPECT_EQ(waiter.woken, 3) << "the close wakes a waiting receiver";
}

// A receiver that asks for several items is woken once that many wait, not before; others
// waiting beside it, for one or for more, are woken each at their own count, and the close
// wakes one still short of its count.
TEST(Broadcast, AWaitForSeveralItemsIsWokenOnceThatManyWait) {
  Broadcast<int> channel(16);
  auto three = channel.subscribe();
  auto one = channel.subscribe();
  auto lowered = channel.subscribe();
  CountingWaiter for_three, for_one, for_lowered;
  ASSERT_TRUE(three.notify_when_ready(for_three, 3));
  ASSERT_TRUE(one.notify_when_ready(for_one));
  ASSERT_TRUE(lowered.notify_when_ready(for_lowered, 5));
  channel.send(1);
  EXPECT_EQ(std::vector<int>({for_three.woken, for_one.woken, for_lowered.woken}), std::vector<int>({0, 1, 0}));
  // Registering again replaces the count: one item waits already, so two more are due.
  ASSERT_TRUE(lowered.notify_when_ready(for_lowered, 3));
  EXPECT_FALSE(lowered.notify_when_ready(for_lowered, 1)) << "one item waits";
  ASSERT_TRUE(lowered.notify_when_ready(for_lowered, 3));
  channel.send(2);
  EXPECT_EQ(std::vector<int>({for_three.woken, for_one.woken, for_lowered.woken}), std::vector<int>({0, 1, 0}));
  channel.send(3);
  // The third send brings the tail to 3, the count at which both remaining registrations fall due.
  EXPECT_EQ(std::vector<int>({for_three.woken, for_one.woken, for_lowered.woken}), std::vector<int>({1, 1, 1}));
  EXPECT_FALSE(three.notify_when_ready(for_three, 3)) << "three items wait";
  channel.send(4);
  EXPECT_EQ(std::vector<int>({for_three.woken, for_one.woken, for_lowered.woken}), std::vector<int>({1, 1, 1}))
      << "each was woken once for its registration";

  for (int i = 0; i < 4; ++i) (void)must_receive<int>(three);
  // All four items are taken, so this registration is due at 6 while the tail stays at 4; only the
  // close can call it.
  ASSERT_TRUE(three.notify_when_ready(for_three, 2));
  std::optional<Broadcast<int>> last = std::move(channel);
  last.reset();
  EXPECT_EQ(for_three.woken, 2) << "the close wakes a receiver short of its count";
}

// A take of several gives what single takes give, lag and end included, and fewer than it
// asked for only when nothing was left.
TEST(Broadcast, TakingSeveralAtOnceGivesWhatSingleTakesWould) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int sent;
    bool closed;
    std::size_t most;
  };
  // Take "behind, then on": 6 items through 4 slots give a lag of 2 and then items 2 to 5, and the
  // report uses up one place in a take, so takes of 3 give three results and then two. In "the end
  // after a full take" the three items fill the first take and ChannelClosed comes alone in the
  // second.
  const Case cases[] = {
      {"nothing yet", 8, 0, false, 3},      {"fewer than a take", 8, 3, false, 5},
      {"exactly a take", 8, 3, false, 3},   {"several takes", 8, 7, false, 3},
      {"behind, then on", 4, 6, false, 3},  {"the end after the items", 8, 2, true, 5},
      {"the end after a full take", 8, 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Broadcast<int>> channel(std::in_place, c.capacity);
    auto single = channel->subscribe();
    auto several = channel->subscribe();
    for (int i = 0; i < c.sent; ++i) channel->send(i);
    if (c.closed) channel.reset();

    std::vector<Received<int>> want;
    while (auto got = single.try_receive()) {
      want.push_back(*got);
      // A closed channel reports its end on each further call, so without this the loop would not
      // finish.
      if (std::holds_alternative<ChannelClosed>(*got)) break;
    }
    std::vector<Received<int>> got;
    // The longest case needs three takes, 3, 3 and 1 of its 7 items; the bound keeps a receiver
    // that never comes up short from looping for ever.
    for (int take = 0; take < 10; ++take) {
      const std::size_t before = got.size();
      several.receive_some(got, c.most);
      ASSERT_LE(got.size() - before, c.most);
      // The size test comes first because back() on an empty vector is undefined.
      const bool ended = got.size() > before && std::holds_alternative<ChannelClosed>(got.back());
      if (ended || got.size() - before < c.most) {
        if (!c.closed) {
          EXPECT_FALSE(several.try_receive().has_value()) << "items left after a short take";
        }
        break;
      }
    }
    EXPECT_EQ(got, want);
  }
}

// A receiver that lets go of its waiter while a sender is still calling it must not return
// before the call has: the waiter is freed right after.
TEST(Broadcast, CancellingWaitsForACallUnderWay) {
  struct SlowWaiter final : BroadcastWaiter {
    // `entered` is set before the sleep so that the test thread can let go in the middle of the
    // call, and `returned` last, so that it proves the call ran to its end.
    void ready() override {
      entered = true;
      entered.notify_one();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      returned = true;
    }
    std::atomic<bool> entered = false, returned = false;
  };
  // Cancelling and destroying the receiver are separate entry points that must both wait for the
  // call.
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "receiver released" : "wait cancelled");
    Broadcast<int> channel(4);
    std::optional<Broadcast<int>::Receiver> receiver = channel.subscribe();
    SlowWaiter waiter;
    ASSERT_TRUE(receiver->notify_when_ready(waiter));
    std::thread sender([&] { channel.send(1); });
    waiter.entered.wait(false);
    if (release) receiver.reset();
    else EXPECT_FALSE(receiver->cancel_notify()) << "already called";
    EXPECT_TRUE(waiter.returned) << "came back while the waiter was still in use";
    // The send still uses the channel's lock and lists after ready() returns, so the thread has to
    // end before the channel goes.
    sender.join();
  }
}

TEST(Broadcast, ManyThreadsSendAndEveryReceiverSeesOneOrder) {
  constexpr int kSenders = 4, kEach = 5000;
  // Room for all 20000 items, so neither reader can lag; std::get<0> in the readers would throw on
  // a lag report.
  Broadcast<std::pair<int, int>> channel(kSenders * kEach);
  auto a = channel.subscribe();
  auto b = channel.subscribe();
  struct FlagWaiter final : BroadcastWaiter {
    void ready() override {
      flag = true;
      flag.notify_one();
    }
    std::atomic<bool> flag = false;
  };
  // One reader takes an item at a time, the other several at once.
  auto collect = [](Broadcast<std::pair<int, int>>::Receiver& r, std::vector<std::pair<int, int>>& into) {
    // Lives on this thread's stack. A sender may still be inside notify_one when the flag is seen,
    // and the cancel at the end waits for that call to return.
    FlagWaiter waiter;
    while (into.size() < kSenders * kEach) {
      // Cleared before registering: clearing afterwards could wipe out a wake-up that had just
      // come, and the wait would never end.
      waiter.flag = false;
      if (r.notify_when_ready(waiter)) waiter.flag.wait(false);
      while (auto got = r.try_receive()) into.push_back(std::get<0>(*got));
    }
    (void)r.cancel_notify();  // the waiter goes with this call
  };
  auto collect_several = [](Broadcast<std::pair<int, int>>::Receiver& r, std::vector<std::pair<int, int>>& into) {
    FlagWaiter waiter;
    std::vector<Received<std::pair<int, int>>> got;
    while (into.size() < kSenders * kEach) {
      waiter.flag = false;
      // receive_some appends, so items from the last round would be counted twice.
      got.clear();
      r.receive_some(got, 7);
      for (const auto& item : got) into.push_back(std::get<0>(item));
      // Waits only after a short take and only while items are still owed. The channel stays open,
      // so a wait after the last item would hang. An item that lands after the take makes the
      // registration refuse, and the loop takes it.
      if (got.size() < 7 && into.size() < kSenders * kEach && r.notify_when_ready(waiter)) waiter.flag.wait(false);
    }
    (void)r.cancel_notify();
  };
  std::vector<std::pair<int, int>> seen_a, seen_b;
  std::thread reader_a(collect, std::ref(a), std::ref(seen_a));
  std::thread reader_b(collect_several, std::ref(b), std::ref(seen_b));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&channel, s] {
      for (int i = 0; i < kEach; ++i) channel.send({s, i});
    });
  for (auto& t : senders) t.join();
  reader_a.join();
  reader_b.join();

  EXPECT_EQ(seen_a, seen_b);
  std::vector<int> next(kSenders, 0);
  // Senders may interleave in any way, but the numbers of each one must count up from 0 without a
  // gap.
  for (auto [sender, i] : seen_a) ASSERT_EQ(i, next[sender]++) << "sender " << sender;
}

}  // namespace
}  // namespace yw
