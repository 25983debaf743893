#include "core/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace yw {
namespace {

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
    if (c.lag) {
      EXPECT_EQ(must_receive<int>(slow), Received<int>(Lagged{c.lag}));
    }
    EXPECT_EQ(must_receive<int>(slow), Received<int>(c.next));
    // After the report it reads on without a gap to the newest.
    int last = c.next;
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
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  channel.send(std::move(item));
  (void)must_receive<std::shared_ptr<int>>(fast);
  EXPECT_FALSE(watch.expired()) << "the slow receiver has not taken it";
  slow.reset();
  EXPECT_TRUE(watch.expired()) << "kept after the only receiver that needed it left";
}

TEST(Broadcast, WakeUpIsCalledOnceWhenSomethingArrivesUnlessCancelled) {
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  int woken = 0;
  ASSERT_TRUE(receiver.notify_when_ready([&] { ++woken; }));
  channel.send(1);
  channel.send(2);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(receiver.notify_when_ready([&] { ++woken; })) << "items are waiting";
  EXPECT_FALSE(receiver.cancel_notify());

  (void)must_receive<int>(receiver);
  (void)must_receive<int>(receiver);
  ASSERT_TRUE(receiver.notify_when_ready([&] { ++woken; }));
  EXPECT_TRUE(receiver.cancel_notify());
  channel.send(3);
  EXPECT_EQ(woken, 1);

  (void)must_receive<int>(receiver);
  std::optional<Broadcast<int>> last = std::move(channel);
  ASSERT_TRUE(receiver.notify_when_ready([&] { ++woken; }));
  last.reset();
  EXPECT_EQ(woken, 2) << "the close wakes a waiting receiver";
}

TEST(Broadcast, ManyThreadsSendAndEveryReceiverSeesOneOrder) {
  constexpr int kSenders = 4, kEach = 5000;
  Broadcast<std::pair<int, int>> channel(kSenders * kEach);
  auto a = channel.subscribe();
  auto b = channel.subscribe();
  auto collect = [](Broadcast<std::pair<int, int>>::Receiver& r, std::vector<std::pair<int, int>>& into) {
    while (into.size() < kSenders * kEach) {
      // Shared: the waker may still be inside notify_one when the wait returns.
      auto ready = std::make_shared<std::atomic<bool>>(false);
      if (r.notify_when_ready([ready] { *ready = true; ready->notify_one(); })) ready->wait(false);
      while (auto got = r.try_receive()) into.push_back(std::get<0>(*got));
    }
  };
  std::vector<std::pair<int, int>> seen_a, seen_b;
  std::thread reader_a(collect, std::ref(a), std::ref(seen_a));
  std::thread reader_b(collect, std::ref(b), std::ref(seen_b));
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
  for (auto [sender, i] : seen_a) ASSERT_EQ(i, next[sender]++) << "sender " << sender;
}

}  // namespace
}  // namespace yw
