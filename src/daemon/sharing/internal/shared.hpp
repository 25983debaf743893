// shared.hpp: what the share manager's files share: the stream of a link, the log target and
// texts, and the helpers more than one of them calls. Only those files include it.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/on_strand.hpp"
#include "core/run_on.hpp"
#include "daemon/sharing/manager.hpp"
#include "p2p/peer_stream.hpp"

namespace yw::daemon::sharing {

namespace asio = boost::asio;
namespace sh = yw::share;
using protocol::LogEvent;
using protocol::ShareEndReason;
using protocol::ShareSide;
using protocol::ShareStage;
using protocol::Where;
namespace wire = protocol::wire;

struct LinkStream {
  LinkStream(peer::quic::SendStream s, peer::quic::RecvStream r)
      : send(std::move(s)), recv(std::move(r)), sink(send), source(recv) {}
  peer::quic::SendStream send;
  peer::quic::RecvStream recv;
  p2p::PeerSink sink;
  p2p::PeerSource source;
};

inline constexpr std::string_view kTarget = "yarro_wells::share::manager";
inline constexpr std::string_view kUnavailableLink = "shared link is unavailable";
inline constexpr std::int64_t kDayMs = 86'400'000;

inline bool all_off(const protocol::Grants& g) {
  using protocol::Level;
  return g.read == Level::kOff && g.edit == Level::kOff && g.command == Level::kOff && g.git == Level::kOff &&
         g.del == Level::kOff && g.network == Level::kOff && g.screen == Level::kOff;
}

inline Result<void> send_on(const ShareSession& session, protocol::Wire message) {
  if (!session.link) return fail(std::string(kUnavailableLink));
  return session.link->send(std::move(message));
}

namespace detail {

template <class F>
Task<std::invoke_result_t<F&>> call(F step) {
  co_return step();
}

}  // namespace detail

// The operations hand their step over as it is, never inside a co_await of their own: g++ 12
// destroys a temporary of a co_await expression twice.
template <class F>
Task<std::invoke_result_t<F&>> ShareManager::on_strand(F step) {
  Task<std::invoke_result_t<F&>> task = detail::call(std::move(step));
  co_return co_await run_on(executor_, std::move(task));
}

// Closes a finished session's link once the other computer acknowledged everything queued
// before the end, and at least `delay` after it.
Task<void> close_later(LinkHandle link, std::chrono::milliseconds delay);

struct Dialed {
  peer::Connection connection;
  std::shared_ptr<LinkStream> stream;
};

// Dials `address` on the sharing protocol and opens the one stream.
Task<Result<Dialed>> dial(peer::Endpoint endpoint, peer::EndpointAddress address);

}  // namespace yw::daemon::sharing
