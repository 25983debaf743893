// shared.hpp: what the share manager's files share: the stream of a link, the log target and
// texts, and the helpers more than one of them calls. Only those files include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Closes a finished session's link once the messages queued before the end had their time.
Task<void> close_later(LinkHandle link, std::chrono::milliseconds delay);

struct Dialed {
  peer::Connection connection;
  std::shared_ptr<LinkStream> stream;
};

// Dials `address` on the sharing protocol and opens the one stream.
Task<Result<Dialed>> dial(peer::Endpoint endpoint, peer::EndpointAddress address);

}  // namespace yw::daemon::sharing
