#include "peer/paths/remote_actor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "peer/runtime.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void RemoteMap::Actor::send_datagram(SendDatagramMsg m) {
  std::vector<transports::Addr> to;
  if (selected) {
    log::trace(kActorTarget, "sending datagram to selected path", {{"addr", transports::to_string(*selected)}});
    to.push_back(*selected);
  } else {
    if (known.empty()) {
      // Once until an address becomes known, not once per datagram.
      if (!warned_no_paths) log::warn(kActorTarget, "Cannot send datagrams: No paths to remote endpoint known");
      warned_no_paths = true;
    }
    to = fan_out();
  }
  if (to.empty()) return;
  if (core->send_tasks.load() >= kMaxSendTasks) {
    log::debug(kActorTarget, "dropping datagram: send task limit reached");
    return;
  }
  core->send_tasks.fetch_add(1);
  if (!config().runtime->spawn(send_task(config().transports, core, std::move(to), std::move(m)), "datagram send"))
    core->send_tasks.fetch_sub(1);
}

Task<void> RemoteMap::Actor::send_one(std::shared_ptr<transports::Transports> t, transports::Addr to, const SendDatagramMsg& m) {
  transports::Transmit transmit{m.contents, m.ecn, m.segment_size};
  netmon::IoError cause;
  auto r = co_await t->send(to, transmit, &cause);
  if (r == transports::SendResult::kFailed)
    log::debug(kActorTarget, "failed to send datagram: failed to send datagram to " + transports::to_string(to) + ": " + cause.message,
               {{"target", transports::to_string(to)}});
}

Task<void> RemoteMap::Actor::send_all(std::shared_ptr<transports::Transports> t, std::vector<transports::Addr> to,
                                      SendDatagramMsg m) {
  for (auto& a : to) co_await send_one(t, a, m);
}

Task<void> RemoteMap::Actor::send_task(std::shared_ptr<transports::Transports> t, std::shared_ptr<Core> core,
                                       std::vector<transports::Addr> to, SendDatagramMsg m) {
  struct Release {
    Core* c;
    ~Release() { c->send_tasks.fetch_sub(1); }
  } release{core.get()};
  asio::steady_timer timer(co_await asio::this_coro::executor, kSendTimeout);
  auto sends = send_all(std::move(t), std::move(to), std::move(m));
  auto outcome = co_await (std::move(sends) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) log::debug(kActorTarget, "Datagram send timed out");
}

Task<void> RemoteMap::send_datagram(const EndpointIdMappedAddr& dst, const netmon::udp::Transmit& transmit) {
  std::shared_ptr<const transports::Addr> route;
  std::shared_ptr<const std::vector<transports::Addr>> candidates;
  {
    std::shared_lock hold(lock_);
    if (auto it = routes_.find(dst); it != routes_.end()) {
      route = it->second->selected.load();
      if (!route) candidates = it->second->candidates.load();
    }
  }
  if (route || candidates) {
    transports::Transmit t{transmit.contents, transmit.ecn, transmit.segment_size};
    if (route) co_await config_.transports->send(*route, t);
    else for (auto& a : *candidates) co_await config_.transports->send(a, t);
    co_return;
  }
  auto id = config_.mapped->endpoint_addrs.get_key(dst);
  if (!id) {
    log::error(kSendTarget, "unknown EndpointIdMappedAddr, dropped transmit", {{"dst", dst.socket_addr().to_string()}});
    co_return;
  }
  std::shared_ptr<Core> core;
  {
    std::shared_lock hold(lock_);
    if (auto it = actors_.find(*id); it != actors_.end()) core = it->second;
  }
  RemoteStateMessage msg =
      SendDatagramMsg{{transmit.contents.begin(), transmit.contents.end()}, transmit.ecn, transmit.segment_size};
  if (!core || core->push(msg) != Core::Push::kOk) {
    log::debug(kSendTarget, "RemoteStateActor inbox dropped message",
               {{"dst", dst.socket_addr().to_string()}, {"dst_endpoint", id->fmt_short()}, {"msg", "SendDatagram(..)"}});
    co_return;
  }
  if (log::enabled(log::Level::kTrace, kSendTarget))
    log::trace(kSendTarget, "sent transmit", {{"dst", dst.socket_addr().to_string()}, {"dst_endpoint", id->fmt_short()}});
}

}  // namespace yw::peer
