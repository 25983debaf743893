// reply_slot.hpp: the one-shot answer to one of our JSON-RPC requests. The request keeps the
// receiving end and waits on it; the pending table keeps the sender, which the output reader
// answers. A sender dropped unanswered closes the slot, so the waiter learns that no answer
// will come. Includes Asio: for .cpp files only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/asio_fwd.hpp"

namespace yw::agent::internal {

template <class Reply>
using ReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

template <class Reply>
class ReplySender final {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel<Reply>> channel) : channel_(std::move(channel)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() {
    if (channel_) channel_->close();
  }

  // Never waits: the slot has room for its one answer. A waiter that has gone takes nothing.
  void answer(Reply reply) {
    if (!channel_) return;
    channel_->try_send(boost::system::error_code{}, std::move(reply));
    channel_.reset();
  }

 private:
  std::shared_ptr<ReplyChannel<Reply>> channel_;
};

struct SlotClosed {};
struct SlotTimedOut {};

template <class Reply>
using SlotOutcome = std::variant<Reply, SlotClosed, SlotTimedOut>;

// The waiting side; copies share one slot.
template <class Reply>
struct ReplyReceiver {
  std::shared_ptr<ReplyChannel<Reply>> channel;
};

template <class Reply>
struct ReplySlot {
  std::shared_ptr<ReplySender<Reply>> sender;
  ReplyReceiver<Reply> receiver;
};

template <class Reply>
ReplySlot<Reply> make_reply_slot(const boost::asio::any_io_executor& executor) {
  auto channel = std::make_shared<ReplyChannel<Reply>>(executor, 1);
  return {std::make_shared<ReplySender<Reply>>(channel), ReplyReceiver<Reply>{channel}};
}

template <class Reply>
Task<std::optional<Reply>> receive_reply(ReplyReceiver<Reply> receiver) {
  auto [ec, reply] = co_await receiver.channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<Reply>(std::move(reply));
}

// The answer, a slot closed unanswered, or `limit` passed.
template <class Reply>
Task<SlotOutcome<Reply>> await_reply(ReplyReceiver<Reply> receiver, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto received = receive_reply(receiver);
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(received) || std::move(expired));
  if (first.index() == 0) {
    auto& reply = std::get<0>(first);
    if (reply) co_return SlotOutcome<Reply>(std::in_place_index<0>, std::move(*reply));
    co_return SlotOutcome<Reply>(SlotClosed{});
  }
  // The answer may have come in the same moment as the limit.
  std::optional<Reply> late;
  receiver.channel->try_receive([&](boost::system::error_code ec, Reply reply) {
    if (!ec) late = std::move(reply);
  });
  if (late) co_return SlotOutcome<Reply>(std::in_place_index<0>, std::move(*late));
  co_return SlotOutcome<Reply>(SlotTimedOut{});
}

// Waits without a limit: the answer, or none when the slot closed unanswered.
template <class Reply>
Task<std::optional<Reply>> await_reply(ReplyReceiver<Reply> receiver) {
  co_return co_await receive_reply(std::move(receiver));
}

}  // namespace yw::agent::internal
