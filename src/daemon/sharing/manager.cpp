#include "daemon/sharing/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include <date/tz.h>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/random.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "json/record.hpp"
#include "p2p/links.hpp"
#include "p2p/peer_stream.hpp"
#include "peer/relay/choice.hpp"
#include "protocol/event.hpp"
#include "share/entry.hpp"
#include "share/folder.hpp"
#include "share/log.hpp"
#include "share/names.hpp"
#include "share/peers.hpp"
#include "share/rules.hpp"
#include "share/terms.hpp"

namespace yw::daemon::sharing {

namespace asio = boost::asio;
namespace sh = yw::share;
using namespace boost::asio::experimental::awaitable_operators;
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

namespace {

constexpr std::string_view kTarget = "yarro_wells::share::manager";
constexpr std::string_view kLinkTarget = "yarro_wells::share::link";
constexpr std::string_view kUnavailableLink = "shared link is unavailable";
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kResumeSkewMs = 30'000;

bool all_off(const protocol::Grants& g) {
  using protocol::Level;
  return g.read == Level::kOff && g.edit == Level::kOff && g.command == Level::kOff && g.git == Level::kOff &&
         g.del == Level::kOff && g.network == Level::kOff && g.screen == Level::kOff;
}

std::string_view reject_name(protocol::ShareRejectReason reason) {
  static constexpr std::string_view names[] = {"BadCode", "RateLimited", "Blocked", "Busy", "Incompatible"};
  return names[static_cast<std::size_t>(reason)];
}

std::string refused_text(protocol::ShareRejectReason reason) {
  return "shared invitation refused: " + std::string(reject_name(reason));
}

// The length of a session by its duration; "today" runs to the next local midnight.
Result<std::int64_t> session_length(protocol::ShareDuration duration, std::int64_t now) {
  if (duration == protocol::ShareDuration::kHour) return 3'600'000;
  if (duration == protocol::ShareDuration::kEightHours) return 28'800'000;
  try {
    const auto* zone = date::current_zone();
    const auto instant = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now));
    const auto local = zone->to_local(instant);
    const auto today = date::floor<date::days>(local);
    const auto tomorrow = today + date::days(1);
    const auto info = zone->get_info(date::local_seconds(tomorrow));
    if (info.result == date::local_info::nonexistent) return fail("local midnight is unavailable");
    const auto midnight = zone->to_sys(date::local_seconds(tomorrow), date::choose::earliest);
    const std::int64_t until =
        std::chrono::duration_cast<std::chrono::milliseconds>(midnight.time_since_epoch()).count() - now;
    return std::clamp<std::int64_t>(until, 1, kDayMs);
  } catch (const std::exception&) {
    return fail("invalid local date");
  }
}

}  // namespace

// ---- the link ----

Result<void> LinkHandle::send(protocol::Wire message) const {
  if (!outgoing || !outgoing->try_send(boost::system::error_code{}, std::move(message))) return fail(std::string(kUnavailableLink));
  return {};
}

namespace {

Result<void> send_on(const ShareSession& session, protocol::Wire message) {
  if (!session.link) return fail(std::string(kUnavailableLink));
  return session.link->send(std::move(message));
}

}  // namespace

ShareManager::ShareManager(asio::any_io_executor executor, peer::Endpoint endpoint, std::string computer_name,
                           store::Store store, Hub hub, Times times)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      computer_name_(sh::clean_text(computer_name, sh::kComputerNameChars)),
      store_(std::move(store)),
      hub_(std::move(hub)),
      times_(times) {}

std::shared_ptr<ShareManager> ShareManager::create(asio::any_io_executor executor, peer::Endpoint endpoint,
                                                   std::string_view computer_name, store::Store store, Hub hub,
                                                   Times times) {
  return std::shared_ptr<ShareManager>(new ShareManager(std::move(executor), std::move(endpoint),
                                                        std::string(computer_name), std::move(store), std::move(hub),
                                                        times));
}

void ShareManager::broadcast(const ShareSession& session) const {
  hub_.publish(protocol::Event(protocol::event::ShareChanged{session.state}));
}

void ShareManager::broadcast_none() const { hub_.publish(protocol::Event(protocol::event::ShareChanged{})); }

namespace {

// The link's tasks keep the stream in their own frames (a coroutine lambda's captures would
// not outlive the spawn).
Task<void> read_link(sh::ReaderParts parts, std::shared_ptr<LinkStream> stream) {
  co_await sh::run_reader(std::move(parts));
  (void)stream;
}

Task<void> finish_stream(std::shared_ptr<LinkStream> stream) { (void)co_await stream->send.finish(); }

Task<void> write_link(std::shared_ptr<sh::OutgoingChannel> outgoing, std::shared_ptr<LinkStream> stream) {
  std::function<Task<void>()> finish = [stream] { return finish_stream(stream); };
  co_await sh::run_writer(outgoing, stream->sink, std::move(finish));
}

// Closes a finished session's link once the messages queued before the end had their time.
Task<void> close_later(LinkHandle link, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  link.connection.close(0, "shared session ended");
  link.outgoing->close();
}

// Every few seconds, while the connection lives, a one-byte datagram: the peer layer has no
// PING of its own to ask for, and an ack-eliciting packet restarts both sides' idle timers, so
// a session nobody types in is ended by its own timers, not by the connection's idle limit.
// A move of the connection between a direct and a relay path is logged on the way.
Task<void> tend_link(peer::Connection connection, std::optional<protocol::LinkPath> path,
                     std::chrono::milliseconds beat) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Watchable<std::uint64_t> changes = connection.paths().changes();
  const std::uint8_t ping[1] = {0};
  while (!connection.close_reason()) {
    const std::uint64_t seen = changes.epoch();
    timer.expires_after(beat);
    const auto woke = co_await (
        async_wake([&changes, seen](std::function<void()> wake) { return changes.notify_after(seen, std::move(wake)); },
                   [&changes](std::uint64_t ticket) { return changes.cancel_notify(ticket); },
                   asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (connection.close_reason()) break;
    if (woke.index() == 1) (void)connection.send_datagram(ping);
    const auto now = path_kind(connection.paths().current());
    if (!now || now == path) continue;
    log::info(kLinkTarget, std::string("shared session link path: ") +
                               (*now == protocol::LinkPath::kRelay ? "relay" : "direct"));
    path = now;
  }
}

// The other side's keep-alive datagrams, read so that they do not pile up unread.
Task<void> drain_datagrams(peer::Connection connection) {
  for (;;) {
    auto got = co_await connection.read_datagram();
    if (!got) co_return;
  }
}

}  // namespace

std::optional<protocol::LinkPath> path_kind(const peer::PathWatcher::Snapshot& snapshot) {
  const peer::PathInfo* path = nullptr;
  for (const auto& p : snapshot.paths)
    if (snapshot.selected == p.id) path = &p;
  if (!path && snapshot.paths.size() == 1) path = &snapshot.paths.front();
  if (!path) return std::nullopt;
  if (path->is_relay()) return protocol::LinkPath::kRelay;
  if (path->is_ip()) return protocol::LinkPath::kDirect;
  return std::nullopt;
}

void ShareManager::attach_link(ShareSession& session, peer::Connection connection, std::shared_ptr<LinkStream> stream) {
  auto incoming = std::make_shared<sh::IncomingChannel>(executor_, sh::kIncomingRoom);
  auto outgoing = std::make_shared<sh::OutgoingChannel>(executor_, sh::kOutgoingRoom);
  const std::uint64_t generation = generation_.fetch_add(1);
  auto open = std::make_shared<std::atomic<bool>>(session.state.stage == ShareStage::kOpen);
  sh::ReaderParts parts{.source = &stream->source,
                        .close = [connection] { connection.close(0, "bye"); },
                        .open = open,
                        .generation = generation,
                        .incoming = incoming};
  asio::co_spawn(executor_, read_link(std::move(parts), stream), asio::detached);
  asio::co_spawn(executor_, write_link(outgoing, stream), asio::detached);
  const std::optional<protocol::LinkPath> path = path_kind(connection.paths().current());
  asio::co_spawn(executor_, tend_link(connection, path, times_.keep_alive), asio::detached);
  asio::co_spawn(executor_, drain_datagrams(connection), asio::detached);
  session.state.link = protocol::ShareLink{.connected = true, .path = path, .latency_ms = std::nullopt,
                                           .down_since = std::nullopt};
  session.link_lost_at.reset();
  if (session.link) session.link->outgoing->close();
  session.link =
      LinkHandle{.connection = std::move(connection), .outgoing = outgoing, .open = open, .generation = generation};
  asio::co_spawn(executor_, message_loop(incoming), asio::detached);
}

Task<void> ShareManager::message_loop(std::shared_ptr<sh::IncomingChannel> incoming) {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    auto event = co_await incoming->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::lock_guard hold(lock_);
    if (!session_ || !session_->link || session_->link->generation != event.generation) {
      incoming->close();
      co_return;
    }
    auto& session = *session_;
    if (event.kind == sh::LinkEventKind::kClosed) {
      if (session.state.stage == ShareStage::kOpen) lose_link(session);
      else finish(session, ShareEndReason::kLinkLost, std::nullopt);
      broadcast(session);
      incoming->close();
      co_return;
    }
    if (event.kind == sh::LinkEventKind::kRefused) {
      finish(session, ShareEndReason::kRefused, std::nullopt);
    } else if (auto handled = handle_message(session, *event.message); !handled) {
      log::debug(kTarget, "shared session frame refused: " + handled.error().message());
      if (session.state.stage != ShareStage::kEnded) finish(session, ShareEndReason::kRefused, std::nullopt);
    }
    broadcast(session);
    if (session.state.stage == ShareStage::kEnded) {
      incoming->close();
      co_return;
    }
  }
}

void ShareManager::finish(ShareSession& session, ShareEndReason reason, std::optional<Where> by) {
  if (session.link) {
    LinkHandle link = std::move(*session.link);
    session.link.reset();
    asio::co_spawn(executor_, close_later(std::move(link), times_.close_delay), asio::detached);
  }
  session.pending_invite.reset();
  session.relay_ring.clear();
  if (session.session_key) session.session_key->wipe();
  session.session_key.reset();
  session.peer_session_key.reset();
  session.state.invite.reset();
  session.state.sas.reset();
  session.state.extension.reset();
  session.state.stage = ShareStage::kEnded;
  session.state.link.connected = false;
  session.link_lost_at.reset();
  session.state.ended = reason;
  session.state.ended_by = by;
}

// Ends the session from this side: an open one writes its end to the log first, then the other
// computer hears of it (`bye` once open, `abort` before) if a link is up.
void ShareManager::end_session(ShareSession& session, ShareEndReason reason, std::optional<Where> by) {
  log_end(session, reason);
  if (session.state.stage == ShareStage::kOpen) (void)send_on(session, wire::Bye{reason});
  else (void)send_on(session, wire::Abort{reason});
  finish(session, reason, by);
}

// ---- the log ----

namespace {

sh::LogSession log_session(const ShareSession& session) {
  return sh::LogSession{.session_id = session.state.session_id,
                        .mine = session.state.side,
                        .signing_key = session.session_key ? &*session.session_key : nullptr,
                        .peer_session_key = session.peer_session_key,
                        .lines_written = session.log_count};
}

}  // namespace

Result<void> ShareManager::append_log(ShareSession& session, LogEvent event, std::string_view detail) {
  auto line = sh::append_own_line(store_, log_session(session), event, detail, now());
  if (!line) return std::unexpected(std::move(line.error()));
  if (!*line) return {};
  ++session.log_count;
  if (session.link && !session.link->send(wire::Log{std::move(**line)}))
    session.link->connection.close(0, "shared log receiver is slow");
  return {};
}

Result<void> ShareManager::receive_log_line(ShareSession& session, const protocol::ShareLogEntry& entry) {
  return sh::receive_line(store_, log_session(session), entry, now());
}

Result<void> ShareManager::log_opening(ShareSession& session) {
  const std::string accepted = "v" + std::to_string(session.state.rules.version);
  if (session.state.side == ShareSide::kHost) {
    if (auto r = append_log(session, LogEvent::kInviteCreated, json::text_of(session.state.duration)); !r) return r;
  }
  if (auto r = append_log(session, LogEvent::kJoined, ""); !r) return r;
  return append_log(session, LogEvent::kAccepted, accepted);
}

void ShareManager::log_end(ShareSession& session, ShareEndReason reason) {
  if (session.state.stage != ShareStage::kOpen) return;
  if (auto r = append_log(session, LogEvent::kEnded, json::text_of(reason)); !r)
    log::warn(kTarget, "could not record shared session end: " + r.error().message());
}

// ---- starting, offering, accepting, opening ----

Result<void> ShareManager::start_session(ShareSession& session, HandshakeOutcome outcome) {
  const std::string peer_text = sh::encode_hex(outcome.peer_key);
  protocol::Identity identity{.side = outcome.side};
  const sh::Bytes32 own_session = outcome.session_key.public_key().bytes();
  if (outcome.side == ShareSide::kHost) {
    identity.host.bytes = own_session;
    identity.guest.bytes = outcome.peer_session_key;
  } else {
    identity.guest.bytes = own_session;
    identity.host.bytes = outcome.peer_session_key;
  }
  auto inserted = store_.insert_share_session(outcome.session_id, json::to_text(identity), now());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!*inserted) return fail("this shared session id was already used");
  auto change = sh::check_peer_identity(store_, peer_text, outcome.peer_name);
  if (!change) return std::unexpected(std::move(change.error()));
  session.state.key_change = std::move(*change);
  auto peer = sh::record_peer(store_, peer_text, outcome.peer_name, now());
  if (!peer) return std::unexpected(std::move(peer.error()));
  session.state.peer = std::move(*peer);
  session.state.session_id = outcome.session_id;
  session.state.side = outcome.side;
  session.state.stage = ShareStage::kVerifying;
  session.state.sas = outcome.sas;
  session.verify_deadline = now() + times_.verify_ms;
  session.digits_confirmed = session.peer_verified = outcome.both_remembered;
  session.state.invite.reset();
  session.pending_invite.reset();
  session.session_key = std::move(outcome.session_key);
  session.peer_session_key = outcome.peer_session_key;
  if (outcome.host_addr) session.host_addr = std::move(outcome.host_addr);
  attach_link(session, std::move(outcome.connection), std::move(outcome.stream));
  if (outcome.both_remembered && outcome.side == ShareSide::kHost) return send_offer(session);
  return {};
}

Result<void> ShareManager::send_offer(ShareSession& session) {
  const std::int64_t at = now();
  auto length = session_length(session.state.duration, at);
  if (!length) return std::unexpected(std::move(length.error()));
  wire::Offer offer{.rules = session.state.rules,
                    .grants = session.state.here,
                    .folder = session.state.host_folder,
                    .ends_at = at + *length,
                    .duration = session.state.duration,
                    .agent = session.state.agent_here};
  const std::int64_t ends = offer.ends_at;
  if (!send_on(session, std::move(offer))) return fail(std::string(kUnavailableLink));
  session.state.stage = ShareStage::kReviewing;
  session.state.ends_at = ends;
  session.state.sas.reset();
  return {};
}

Result<sh::Bytes32> ShareManager::accept_digest(const ShareSession& session, const protocol::Grants& guest) const {
  if (!session.state.peer) return fail("shared peer missing");
  auto peer = sh::hex32(session.state.peer->key);
  if (!peer || !peer::PublicKey::from_bytes(*peer)) return fail("not a computer key");
  if (!session.session_key) return fail("shared session key missing");
  if (!session.peer_session_key) return fail("shared peer key missing");
  if (!session.state.ends_at || now() >= *session.state.ends_at) return fail("shared offer expired");
  const bool host = session.state.side == ShareSide::kHost;
  const sh::Bytes32 mine = endpoint_.id().bytes();
  const sh::Bytes32 own_session = session.session_key->public_key().bytes();
  const sh::Terms terms{.session_id = session.state.session_id,
                        .host_key = host ? mine : *peer,
                        .guest_key = host ? *peer : mine,
                        .host_session_key = host ? own_session : *session.peer_session_key,
                        .guest_session_key = host ? *session.peer_session_key : own_session,
                        .rules_version = session.state.rules.version,
                        .rules_text = session.state.rules.text,
                        .host_grants = host ? session.state.here : session.state.there,
                        .guest_grants = guest,
                        .ends_at = *session.state.ends_at};
  return sh::accept_digest(terms);
}

Result<std::string> ShareManager::sign_terms(const ShareSession& session, const protocol::Grants& guest) const {
  if (!session.session_key) return fail("shared session key missing");
  auto digest = accept_digest(session, guest);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return sh::encode_hex(session.session_key->sign(*digest));
}

Result<void> ShareManager::open_session(ShareSession& session, std::int64_t started_at) {
  if (!session.state.peer) return fail("shared peer missing");
  auto counted = sh::count_session(store_, session.state.peer->key, now());
  if (!counted) return std::unexpected(std::move(counted.error()));
  session.state.peer = std::move(*counted);
  if (session.state.side == ShareSide::kGuest) {
    session.state.agent_id = std::string(kSharedChatPrefix) + session.state.session_id;
  } else {
    if (!session.state.agent_id) return fail("host chat missing");
    auto top = store_.max_timeline_seq(*session.state.agent_id);
    if (!top) return std::unexpected(std::move(top.error()));
    session.relay_floor = static_cast<std::uint64_t>(*top);
    session.relay_seen = session.relay_floor;
  }
  session.state.started_at = started_at;
  session.state.stage = ShareStage::kOpen;
  if (!session.link) return fail("shared link missing");
  session.link->open->store(true);
  return {};
}

Result<std::int64_t> ShareManager::extended_end(const ShareSession& session, std::uint32_t minutes) const {
  return sh::extended_end(
      sh::ExtensionClock{.started_at = session.state.started_at, .ends_at = session.state.ends_at, .now = now()},
      minutes);
}

Result<void> ShareManager::apply_extension(ShareSession& session, const std::string& id, std::uint32_t minutes) {
  auto end = extended_end(session, minutes);
  if (!end) return std::unexpected(std::move(end.error()));
  wire::Extended message{.id = id, .ends_at = *end};
  if (!send_on(session, message)) return fail(std::string(kUnavailableLink));
  session.state.ends_at = *end;
  session.last_extension_answer = message;
  session.state.extension.reset();
  session.extension_answer_sent = false;
  return append_log(session, LogEvent::kExtended, std::to_string(minutes));
}

// ---- messages of an established link ----

Result<void> ShareManager::handle_message(ShareSession& session, protocol::Wire& message) {
  const ShareStage stage = session.state.stage;
  const bool host = session.state.side == ShareSide::kHost;
  const bool open = stage == ShareStage::kOpen;
  const bool early = stage == ShareStage::kVerifying || stage == ShareStage::kReviewing;
  const auto unexpected = [] { return fail("unexpected frame for this shared session stage"); };

  if (auto* offer = std::get_if<wire::Offer>(&message)) {
    if (host || stage != ShareStage::kVerifying) return unexpected();
    if (!session.digits_confirmed) return fail("the guest has not confirmed the digits");
    const std::int64_t at = now();
    if (offer->ends_at <= at || offer->ends_at > at + kDayMs) return fail("invalid shared session end");
    if (offer->rules.version == 0) return fail("invalid rules version");
    auto text = sh::normalize_rules(offer->rules.text);
    if (!text) return std::unexpected(std::move(text.error()));
    session.state.rules = protocol::SessionRules{offer->rules.version, std::move(*text), offer->rules.updated_at};
    session.state.there = sh::cap_grants(offer->grants);
    session.state.host_folder = sh::clean_text(offer->folder, sh::kHostFolderChars);
    session.state.duration = offer->duration;
    session.state.ends_at = offer->ends_at;
    session.state.agent_there = offer->agent;
    session.state.sas.reset();
    session.state.stage = ShareStage::kReviewing;
    return {};
  }
  if (std::holds_alternative<wire::Verified>(message)) {
    if (!host || stage != ShareStage::kVerifying) return unexpected();
    if (!session.verify_deadline || now() >= *session.verify_deadline) return fail("the shared verification expired");
    session.peer_verified = true;
    if (session.digits_confirmed) return send_offer(session);
    return {};
  }
  if (auto* accept = std::get_if<wire::Accept>(&message)) {
    if (!host || stage != ShareStage::kReviewing) return unexpected();
    if (accept->rules_version != session.state.rules.version)
      return fail("the guest agreed to another rules version");
    const protocol::Grants capped = sh::cap_grants(accept->grants);
    auto digest = accept_digest(session, capped);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!session.peer_session_key) return fail("guest key missing");
    if (!sh::verify_signature(*session.peer_session_key, *digest, accept->sig))
      return fail("guest did not sign these terms");
    if (!all_off(session.state.here) || !all_off(capped)) return fail("shared agent protections did not start");
    session.state.there = capped;
    session.state.agent_there = accept->agent;
    if (!session.state.ends_at) return fail("no shared end time");
    auto sig = sign_terms(session, capped);
    if (!sig) return std::unexpected(std::move(sig.error()));
    const std::int64_t started = now();
    if (auto opened = open_session(session, started); !opened) return opened;
    if (!send_on(session, wire::Opened{.started_at = started, .ends_at = *session.state.ends_at, .sig = *sig}))
      return fail(std::string(kUnavailableLink));
    return log_opening(session);
  }
  if (auto* opened = std::get_if<wire::Opened>(&message)) {
    if (host || stage != ShareStage::kReviewing || !session.acceptance_sent) return unexpected();
    if (!session.state.ends_at || opened->started_at >= opened->ends_at || opened->ends_at != *session.state.ends_at ||
        now() >= opened->ends_at)
      return fail("invalid shared session time");
    auto digest = accept_digest(session, session.state.here);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!session.peer_session_key) return fail("host key missing");
    if (!sh::verify_signature(*session.peer_session_key, *digest, opened->sig))
      return fail("host did not sign these terms");
    if (auto r = open_session(session, opened->started_at); !r) return r;
    return log_opening(session);
  }
  if (auto* abort = std::get_if<wire::Abort>(&message)) {
    if (!early) return unexpected();
    finish(session, abort->reason, Where::kThere);
    return {};
  }
  if (auto* bye = std::get_if<wire::Bye>(&message)) {
    if (!open) return unexpected();
    finish(session, bye->reason, Where::kThere);
    return {};
  }
  if (auto* entry = std::get_if<wire::Entry>(&message)) {
    if (host || !open) return unexpected();
    return file_entry(session, entry->entry);
  }
  if (auto* rules = std::get_if<wire::RulesNow>(&message)) {
    if (host || !open) return unexpected();
    return take_rules(session, rules->rules);
  }
  if (auto* extend = std::get_if<wire::Extend>(&message)) {
    if (!open) return unexpected();
    return take_extend(session, *extend);
  }
  if (auto* reply = std::get_if<wire::ExtendReply>(&message)) {
    if (!open) return unexpected();
    return take_extend_reply(session, *reply);
  }
  if (auto* extended = std::get_if<wire::Extended>(&message)) {
    if (host || !open) return unexpected();
    return take_extended(session, *extended);
  }
  if (auto* log = std::get_if<wire::Log>(&message)) {
    if (!open) return unexpected();
    return receive_log_line(session, log->entry);
  }
  if (auto* ping = std::get_if<wire::Ping>(&message)) {
    if (!open) return unexpected();
    return send_on(session, wire::Pong{ping->n});
  }
  if (std::holds_alternative<wire::Pong>(message)) {
    if (!open) return unexpected();
    return {};
  }
  // The handshake's messages, and requests a viewing session does not take.
  return unexpected();
}

Result<void> ShareManager::file_entry(ShareSession& session, const protocol::SharedEntry& entry) {
  if (!session.state.agent_id) return fail("shared chat missing");
  const std::int64_t at = now();
  if (!session.state.ends_at || at >= *session.state.ends_at) return {};
  auto item = sh::entry_to_item(entry, *session.state.agent_id, at);
  if (!item) return {};
  auto stored = store_.append_capped_timeline_item(*item);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored)
    hub_.publish(*session.state.agent_id,
                 protocol::Event(protocol::event::Timeline{.agent_id = *session.state.agent_id, .items = {*item}}));
  return {};
}

Result<void> ShareManager::take_rules(ShareSession& session, const protocol::SessionRules& rules) {
  if (rules.version < session.state.rules.version) return fail("shared rules version went backwards");
  auto text = sh::normalize_rules(rules.text);
  if (!text) return std::unexpected(std::move(text.error()));
  if (rules.version > session.state.rules.version) {
    session.state.rules = protocol::SessionRules{rules.version, std::move(*text), rules.updated_at};
    return {};
  }
  if (*text == session.state.rules.text && rules.updated_at == session.state.rules.updated_at) return {};
  return fail("shared rules changed under the same version");
}

Result<void> ShareManager::take_extend(ShareSession& session, const wire::Extend& message) {
  if (!sh::valid_session_id(message.id)) return fail("invalid shared extension id");
  if (!session.state.ends_at || *session.state.ends_at != message.prior_end) return {};
  if (!extended_end(session, message.minutes)) return {};
  if (session.last_extension_answer) {
    if (const auto* reply = std::get_if<wire::ExtendReply>(&*session.last_extension_answer);
        reply && reply->id == message.id && !reply->accept)
      return send_on(session, *reply);
  }
  const auto& pending = session.state.extension;
  if (!pending || (session.state.side == ShareSide::kGuest && pending->asked_by == Where::kHere)) {
    session.state.extension =
        protocol::ShareExtension{.id = message.id, .minutes = message.minutes, .asked_by = Where::kThere, .asked_at = now()};
    session.extension_answer_sent = false;
  }
  return {};
}

Result<void> ShareManager::take_extend_reply(ShareSession& session, const wire::ExtendReply& message) {
  const auto& pending = session.state.extension;
  if (!pending || pending->id != message.id || pending->asked_by != Where::kHere) return {};
  if (!message.accept) {
    session.state.extension.reset();
    session.extension_answer_sent = false;
    return {};
  }
  if (session.state.side == ShareSide::kGuest) return fail("only the host confirms a new deadline");
  const auto id = pending->id;
  const auto minutes = pending->minutes;
  return apply_extension(session, id, minutes);
}

Result<void> ShareManager::take_extended(ShareSession& session, const wire::Extended& message) {
  if (!session.state.ends_at || message.ends_at <= *session.state.ends_at) return {};
  const auto& pending = session.state.extension;
  if (!pending || pending->id != message.id || (pending->asked_by != Where::kHere && !session.extension_answer_sent))
    return fail("the guest did not accept this new deadline");
  auto end = extended_end(session, pending->minutes);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end != message.ends_at) return fail("unexpected shared deadline");
  session.state.ends_at = message.ends_at;
  session.state.extension.reset();
  session.extension_answer_sent = false;
  return {};
}

// ---- loss and resume ----

void ShareManager::lose_link(ShareSession& session) {
  // Closing the queue ends the writer, which lets the stream and its connection go.
  if (session.link) session.link->outgoing->close();
  session.link.reset();
  session.link_lost_at = std::chrono::steady_clock::now();
  session.state.link = protocol::ShareLink{.connected = false, .path = std::nullopt, .latency_ms = std::nullopt,
                                           .down_since = now()};
  if (auto logged = append_log(session, LogEvent::kLinkLost, ""); !logged) {
    log::warn(kTarget, "could not record shared link loss: " + logged.error().message());
    finish(session, ShareEndReason::kRefused, std::nullopt);
  }
}

bool ShareManager::can_resume(const ShareSession& session, std::string_view session_id, ShareSide side) const {
  return session.state.session_id == session_id && session.state.side == side &&
         session.state.stage == ShareStage::kOpen && !session.link && session.link_lost_at &&
         std::chrono::steady_clock::now() - *session.link_lost_at < times_.link_lost_limit && session.state.ends_at &&
         now() < *session.state.ends_at;
}

Result<void> ShareManager::resync(ShareSession& session) {
  auto rows = store_.share_log_entries(session.state.session_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string_view mine = sh::side_word(session.state.side);
  std::vector<store::ShareLogRow> own;
  for (auto& row : *rows)
    if (row.origin == mine && row.origin_seq != 0) own.push_back(std::move(row));
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.origin_seq < b.origin_seq; });
  for (const auto& row : own) {
    auto line = sh::to_wire(row);
    if (!line) return std::unexpected(std::move(line.error()));
    if (auto sent = send_on(session, wire::Log{std::move(*line)}); !sent) return sent;
  }
  if (session.last_extension_answer)
    if (auto sent = send_on(session, *session.last_extension_answer); !sent) return sent;
  if (const auto& pending = session.state.extension) {
    if (pending->asked_by == Where::kThere) {
      if (session.extension_answer_sent)
        if (auto sent = send_on(session, wire::ExtendReply{.id = pending->id, .accept = true}); !sent) return sent;
    } else {
      if (!session.state.ends_at) return fail("no shared deadline");
      if (auto sent = send_on(session, wire::Extend{.id = pending->id, .minutes = pending->minutes,
                                                    .prior_end = *session.state.ends_at});
          !sent)
        return sent;
    }
  }
  return append_log(session, LogEvent::kLinkBack, "");
}

void ShareManager::resume_link(ShareSession& session, peer::Connection connection, std::shared_ptr<LinkStream> stream) {
  attach_link(session, std::move(connection), std::move(stream));
  if (auto synced = resync(session); !synced) {
    log::warn(kTarget, "could not resume shared session audit: " + synced.error().message());
    finish(session, ShareEndReason::kRefused, std::nullopt);
  }
}

void ShareManager::check_deadlines() {
  std::lock_guard hold(lock_);
  if (!session_) return;
  auto& session = *session_;
  const std::int64_t at = now();
  std::optional<ShareEndReason> reason;
  switch (session.state.stage) {
    case ShareStage::kInviting:
      if (session.pending_invite && at >= session.pending_invite->expiry) reason = ShareEndReason::kInviteClosed;
      break;
    case ShareStage::kVerifying:
      if (session.verify_deadline && at >= *session.verify_deadline) reason = ShareEndReason::kExpired;
      break;
    case ShareStage::kReviewing:
      if (session.state.ends_at && at >= *session.state.ends_at) reason = ShareEndReason::kExpired;
      break;
    case ShareStage::kOpen:
      if (session.state.ends_at && at >= *session.state.ends_at) reason = ShareEndReason::kExpired;
      else if (session.link_lost_at && std::chrono::steady_clock::now() - *session.link_lost_at >= times_.link_lost_limit)
        reason = ShareEndReason::kLinkLost;
      break;
    case ShareStage::kEnded: break;
  }
  if (!reason) return;
  end_session(session, *reason, std::nullopt);
  broadcast(session);
}

void ShareManager::start_resume() {
  std::unique_lock hold(lock_);
  if (!session_) return;
  auto& session = *session_;
  if (session.resuming || !can_resume(session, session.state.session_id, ShareSide::kGuest) || !session.host_addr ||
      !session.session_key || !session.peer_session_key)
    return;
  const std::int64_t at = std::max(now(), session.last_resume_at + 1);
  const auto digest = sh::resume_digest(session.state.session_id, static_cast<std::uint64_t>(at), 1);
  std::string sig = sh::encode_hex(session.session_key->sign(digest));
  session.resuming = true;
  session.last_resume_at = at;
  asio::co_spawn(executor_,
                 resume_task(*session.host_addr, session.state.session_id, at, std::move(sig),
                             *session.peer_session_key),
                 asio::detached);
}

void ShareManager::tick() {
  check_deadlines();
  start_resume();
}

namespace {

struct Dialed {
  peer::Connection connection;
  std::shared_ptr<LinkStream> stream;
};

// Dials `address` on the sharing protocol and opens the one stream.
Task<Result<Dialed>> dial(peer::Endpoint endpoint, peer::EndpointAddress address) {
  auto connected = co_await endpoint.connect(std::move(address), std::string(kAlpn));
  if (!connected) co_return fail(connected.error().to_string());
  auto stream = co_await connected->open_bi();
  if (!stream) co_return fail("cannot open the shared stream");
  co_return Dialed{*connected, std::make_shared<LinkStream>(std::move(stream->first), std::move(stream->second))};
}

// The resume exchange on the guest: `resume` sent, `resumed` checked with the host's key.
Task<Result<Dialed>> resume_exchange(peer::Endpoint endpoint, peer::EndpointAddress host, std::string session_id,
                                     std::int64_t at, std::string sig, sh::Bytes32 host_session_key) {
  auto dialed = co_await dial(endpoint, std::move(host));
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  // Messages awaited into a send are named first: g++ 12 destroys a temporary of a
  // co_await expression twice.
  const protocol::Wire request = wire::Resume{.session_id = session_id, .at = at, .sig = std::move(sig)};
  auto sent = co_await sh::send_frame(dialed->stream->sink, request);
  if (!sent) {
    dialed->connection.close(0, "bye");
    co_return std::unexpected(std::move(sent.error()));
  }
  auto answer = co_await sh::read_frame(dialed->stream->source, sh::kHandshakeLimit);
  Result<void> checked;
  if (!answer) checked = fail(answer.error().error.message());
  else if (!*answer) checked = fail("closed before the first frame");
  else if (const auto* resumed = std::get_if<wire::Resumed>(&**answer); !resumed)
    checked = fail("unexpected shared resume answer");
  else if (resumed->at != at ||
           !sh::verify_signature(host_session_key, sh::resume_digest(session_id, static_cast<std::uint64_t>(at), 0),
                                 resumed->sig))
    checked = fail("shared host could not prove its identity");
  if (!checked) {
    dialed->connection.close(0, "bye");
    co_return std::unexpected(std::move(checked.error()));
  }
  co_return std::move(*dialed);
}

}  // namespace

Task<void> ShareManager::resume_task(peer::EndpointAddress host, std::string session_id, std::int64_t at,
                                     std::string sig, sh::Bytes32 host_session_key) {
  auto self = shared_from_this();
  auto raced = co_await sh::within(
      resume_exchange(endpoint_, std::move(host), session_id, at, std::move(sig), host_session_key), times_.resume);
  std::optional<Dialed> dialed;
  if (raced && *raced) dialed = std::move(**raced);
  std::lock_guard hold(lock_);
  if (!session_ || !can_resume(*session_, session_id, ShareSide::kGuest)) {
    if (dialed) dialed->connection.close(0, "bye");
    if (session_ && session_->state.session_id == session_id) session_->resuming = false;
    co_return;
  }
  auto& session = *session_;
  session.resuming = false;
  if (!dialed) co_return;
  resume_link(session, dialed->connection, dialed->stream);
  broadcast(session);
}

// ---- the handshake ----

namespace {

// Sends `rejected` and fails with the refusal's text, whatever the send gave.
Task<Result<void>> refuse(LinkStream& stream, protocol::ShareRejectReason reason) {
  const protocol::Wire refusal = wire::Rejected{reason};
  auto sent = co_await sh::send_frame(stream.sink, refusal);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The connection ends with this task: the refusal is finished and acknowledged first, so
  // the close cannot overtake it.
  (void)co_await sh::within(stream.send.finish(), std::chrono::milliseconds(2000));
  co_return fail(refused_text(reason));
}

struct Challenged {
  std::string session_id;
  sh::Bytes32 nonce{};
  std::string name;
  sh::Bytes32 session_key{};
  bool remembered = false;
};

// The guest's check of the host's answer to its join.
Result<Challenged> check_challenge(const protocol::Wire& answer, const sh::Bytes32& host_key) {
  if (const auto* rejected = std::get_if<wire::Rejected>(&answer)) return fail(refused_text(rejected->reason));
  const auto* challenge = std::get_if<wire::Challenge>(&answer);
  if (!challenge) return fail("unexpected shared invitation answer");
  if (!sh::valid_session_id(challenge->session_id)) return fail("invalid shared session id");
  auto key = sh::hex32(challenge->session_key);
  if (!key) return fail("invalid host session key");
  if (!sh::verify_session_key(host_key, *key, challenge->session_sig)) return fail("invalid host session certificate");
  auto nonce = sh::hex32(challenge->nonce);
  if (!nonce) return fail("invalid host nonce");
  return Challenged{.session_id = challenge->session_id,
                    .nonce = *nonce,
                    .name = sh::clean_text(challenge->name, sh::kComputerNameChars),
                    .session_key = *key,
                    .remembered = challenge->remembered};
}

}  // namespace

// Both sides run their handshake on the manager's strand: its time limits race with `||`.
Task<Result<protocol::ShareState>> ShareManager::join(std::string invite, bool english) {
  co_return co_await run_on(executor_, join_here(std::move(invite), english));
}

// A task of its own on the manager's strand, which the router's stop does not cancel midway.
void ShareManager::admit_connection(peer::Connection connection) {
  asio::co_spawn(executor_, admit_here(std::move(connection)), asio::detached);
}

Task<Result<protocol::ShareState>> ShareManager::join_here(std::string invite_text, bool english) {
  auto self = shared_from_this();
  auto invite = p2p::parse_share_invite(invite_text);
  if (!invite) co_return std::unexpected(std::move(invite.error()));
  const std::string local_id = uuid::v4();
  {
    std::lock_guard hold(lock_);
    if (session_) co_return fail("dismiss the previous shared session first");
    session_.emplace();
    session_->state = sh::new_state(local_id, ShareSide::kGuest, ShareStage::kVerifying, computer_name_, english, now());
  }
  const sh::Bytes32 host_key = invite->address.id.bytes();
  std::optional<HandshakeOutcome> outcome;
  Result<void> steps = [&]() -> Result<void> {
    if (host_key == endpoint_.id().bytes()) return fail("cannot share a session with this computer");
    return {};
  }();
  std::optional<Dialed> dialed;
  if (steps) {
    peer::EndpointAddress address = invite->address;
    if (!address.first_relay())
      if (auto relay = peer::relay::configured_relay_url()) address.addrs.emplace_back(*relay);
    auto raced = co_await sh::within(dial(endpoint_, std::move(address)), times_.dial);
    if (!raced) steps = fail("the other computer did not answer");
    else if (!*raced) steps = std::unexpected(std::move(raced->error()));
    else dialed = std::move(**raced);
  }
  if (steps) {
    auto session_key = peer::SecretKey::generate();
    sh::Bytes32 nonce{};
    random_bytes(nonce);
    const sh::Bytes32 own_session = session_key.public_key().bytes();
    wire::Join join{.protocol = 1,
                    .code = invite->code,
                    .name = computer_name_,
                    .commit = sh::commitment(nonce),
                    .session_key = sh::encode_hex(own_session),
                    .session_sig = sh::sign_session_key(endpoint_.secret_key(), own_session)};
    const protocol::Wire join_message = std::move(join);
    auto join_sent = co_await sh::send_frame(dialed->stream->sink, join_message);
    if (!join_sent) steps = std::move(join_sent);
    std::optional<Challenged> challenged;
    if (steps) {
      auto answer = co_await sh::first_frame(dialed->stream->source, times_.first_frame);
      if (!answer) steps = std::unexpected(std::move(answer.error()));
      else if (auto checked = check_challenge(*answer, host_key); !checked) steps = std::unexpected(std::move(checked.error()));
      else challenged = std::move(*checked);
    }
    bool remembered = false;
    if (steps) {
      const std::string host_text = sh::encode_hex(host_key);
      auto row = sh::find_peer(store_, host_text);
      if (!row) steps = std::unexpected(std::move(row.error()));
      else if (*row && (*row)->blocked) steps = fail("this computer is blocked");
      else if (*row && (*row)->remembered) {
        auto change = sh::check_peer_identity(store_, host_text, challenged->name);
        if (!change) steps = std::unexpected(std::move(change.error()));
        else remembered = !change->has_value();
      }
    }
    if (steps) {
      const protocol::Wire reveal = wire::Reveal{.nonce = sh::encode_hex(nonce), .remembered = remembered};
      auto sent = co_await sh::send_frame(dialed->stream->sink, reveal);
      if (!sent) steps = std::move(sent);
    }
    if (steps) {
      const std::string digits = sh::sas_number(sh::SasInputs{.session_id = challenged->session_id,
                                                              .host_key = host_key,
                                                              .guest_key = endpoint_.id().bytes(),
                                                              .host_session_key = challenged->session_key,
                                                              .guest_session_key = own_session,
                                                              .host_nonce = challenged->nonce,
                                                              .guest_nonce = nonce});
      outcome.emplace(HandshakeOutcome{.connection = dialed->connection,
                                       .stream = dialed->stream,
                                       .session_id = challenged->session_id,
                                       .side = ShareSide::kGuest,
                                       .peer_key = host_key,
                                       .peer_name = challenged->name,
                                       .session_key = std::move(session_key),
                                       .peer_session_key = challenged->session_key,
                                       .sas = sh::group_digits(digits),
                                       .both_remembered = remembered && challenged->remembered,
                                       .host_addr = invite->address});
    }
  }
  std::lock_guard hold(lock_);
  const bool ours = session_ && session_->state.session_id == local_id && session_->state.stage == ShareStage::kVerifying &&
                    !session_->link;
  if (!ours) {
    if (dialed) dialed->connection.close(0, "bye");
    co_return fail("shared invitation was cancelled");
  }
  if (steps) steps = start_session(*session_, std::move(*outcome));
  if (!steps) {
    if (dialed) dialed->connection.close(0, "bye");
    session_.reset();
    co_return std::unexpected(std::move(steps.error()));
  }
  broadcast(*session_);
  co_return session_->state;
}

struct ShareManager::Admission {
  std::string session_id;
  bool remembered = false;
};

Task<Result<void>> ShareManager::admit_here(peer::Connection connection) {
  auto self = shared_from_this();
  if (handshakes_.fetch_add(1) >= kHandshakePermits) {
    handshakes_.fetch_sub(1);
    co_return fail("too many shared session handshakes");
  }
  struct Permit {
    std::atomic<std::size_t>& count;
    ~Permit() { count.fetch_sub(1); }
  } permit{handshakes_};
  auto accepted = co_await sh::within(connection.accept_bi(), times_.accept_stream);
  if (!accepted) co_return fail("no shared stream in time");
  if (!*accepted) co_return fail("the connection ended before its stream");
  auto stream = std::make_shared<LinkStream>(std::move((*accepted)->first), std::move((*accepted)->second));
  auto first = co_await sh::first_frame(stream->source, times_.first_frame);
  Result<void> outcome;
  if (!first) outcome = std::unexpected(std::move(first.error()));
  else if (auto* join = std::get_if<wire::Join>(&*first)) outcome = co_await host_join(connection, stream, std::move(*join));
  else if (auto* resume = std::get_if<wire::Resume>(&*first))
    outcome = co_await host_resume(connection, stream, std::move(*resume));
  else outcome = co_await refuse(*stream, protocol::ShareRejectReason::kIncompatible);
  if (!outcome) log::debug(kTarget, "shared session admission ended: " + outcome.error().message());
  co_return outcome;
}

Task<Result<void>> ShareManager::host_join(peer::Connection connection, std::shared_ptr<LinkStream> stream,
                                           wire::Join join) {
  using protocol::ShareRejectReason;
  const sh::Bytes32 guest_key = connection.remote_id().bytes();
  if (join.protocol != 1) co_return co_await refuse(*stream, ShareRejectReason::kIncompatible);
  auto guest_session = sh::hex32(join.session_key);
  if (!guest_session || !sh::verify_session_key(guest_key, *guest_session, join.session_sig) ||
      !sh::hex32(join.commit))
    co_return co_await refuse(*stream, ShareRejectReason::kIncompatible);
  const std::string claimed = sh::clean_text(join.name, sh::kComputerNameChars);

  // Admission.
  std::variant<Admission, ShareRejectReason> admitted = ShareRejectReason::kBusy;
  [&] {
    if (guest_key == endpoint_.id().bytes()) {
      admitted = ShareRejectReason::kIncompatible;
      return;
    }
    const std::string guest_text = sh::encode_hex(guest_key);
    auto row = store_.get_share_peer(guest_text);
    if (!row) return;
    if (*row && (*row)->blocked) {
      admitted = ShareRejectReason::kBlocked;
      return;
    }
    auto change = sh::check_peer_identity(store_, guest_text, claimed);
    if (!change) return;
    std::lock_guard hold(lock_);
    if (!session_ || session_->state.stage != ShareStage::kInviting) return;
    if (!session_->pending_invite) {
      admitted = ShareRejectReason::kBadCode;
      return;
    }
    switch (session_->pending_invite->check(join.code, now())) {
      case sh::CodeCheck::kBadCode: admitted = ShareRejectReason::kBadCode; return;
      case sh::CodeCheck::kLocked: admitted = ShareRejectReason::kRateLimited; return;
      case sh::CodeCheck::kAccepted: break;
    }
    admitted = Admission{.session_id = session_->state.session_id,
                         .remembered = *row && (*row)->remembered && !change->has_value()};
  }();
  if (auto* reason = std::get_if<ShareRejectReason>(&admitted)) co_return co_await refuse(*stream, *reason);
  const Admission admission = std::get<Admission>(admitted);

  Result<void> steps;
  std::optional<HandshakeOutcome> outcome;
  if (!sh::valid_session_id(admission.session_id)) steps = fail("invalid shared session id");
  if (steps) {
    auto session_key = peer::SecretKey::generate();
    sh::Bytes32 nonce{};
    random_bytes(nonce);
    const sh::Bytes32 own_session = session_key.public_key().bytes();
    wire::Challenge challenge{.session_id = admission.session_id,
                              .nonce = sh::encode_hex(nonce),
                              .name = computer_name_,
                              .session_key = sh::encode_hex(own_session),
                              .session_sig = sh::sign_session_key(endpoint_.secret_key(), own_session),
                              .remembered = admission.remembered};
    const protocol::Wire challenge_message = std::move(challenge);
    auto sent = co_await sh::send_frame(stream->sink, challenge_message);
    if (!sent) steps = std::move(sent);
    std::optional<sh::Bytes32> guest_nonce;
    bool guest_remembered = false;
    if (steps) {
      auto answer = co_await sh::first_frame(stream->source, times_.first_frame);
      if (!answer) steps = std::unexpected(std::move(answer.error()));
      else if (auto* reveal = std::get_if<wire::Reveal>(&*answer); !reveal)
        steps = co_await refuse(*stream, ShareRejectReason::kIncompatible);
      else if (guest_nonce = sh::hex32(reveal->nonce); !guest_nonce) steps = fail("invalid guest nonce");
      else if (!sh::opens_commitment(join.commit, *guest_nonce))
        steps = fail("guest nonce does not open its commitment");
      else guest_remembered = reveal->remembered;
    }
    if (steps) {
      const std::string digits = sh::sas_number(sh::SasInputs{.session_id = admission.session_id,
                                                              .host_key = endpoint_.id().bytes(),
                                                              .guest_key = guest_key,
                                                              .host_session_key = own_session,
                                                              .guest_session_key = *guest_session,
                                                              .host_nonce = nonce,
                                                              .guest_nonce = *guest_nonce});
      outcome.emplace(HandshakeOutcome{.connection = connection,
                                       .stream = stream,
                                       .session_id = admission.session_id,
                                       .side = ShareSide::kHost,
                                       .peer_key = guest_key,
                                       .peer_name = claimed,
                                       .session_key = std::move(session_key),
                                       .peer_session_key = *guest_session,
                                       .sas = sh::group_digits(digits),
                                       .both_remembered = guest_remembered && admission.remembered,
                                       .host_addr = std::nullopt});
    }
  }
  std::lock_guard hold(lock_);
  if (!session_ || session_->state.session_id != admission.session_id ||
      session_->state.stage != ShareStage::kInviting)
    co_return fail("shared invitation was cancelled");
  if (steps) steps = start_session(*session_, std::move(*outcome));
  if (!steps) finish(*session_, ShareEndReason::kInviteClosed, std::nullopt);
  broadcast(*session_);
  co_return steps;
}

Task<Result<void>> ShareManager::host_resume(peer::Connection connection, std::shared_ptr<LinkStream> stream,
                                             wire::Resume resume) {
  std::string answer;
  {
    std::lock_guard hold(lock_);
    if (!session_ || !can_resume(*session_, resume.session_id, ShareSide::kHost))
      co_return fail("no shared session can resume");
    auto& session = *session_;
    if (!session.state.peer || session.state.peer->key != connection.remote_id().to_string())
      co_return fail("wrong shared peer");
    const std::int64_t at = now();
    if (resume.at <= session.last_resume_at || resume.at > at + kResumeSkewMs || resume.at < at - kResumeSkewMs)
      co_return fail("stale shared resume");
    if (!session.peer_session_key) co_return fail("guest key missing");
    const auto digest = sh::resume_digest(resume.session_id, static_cast<std::uint64_t>(resume.at), 1);
    if (!sh::verify_signature(*session.peer_session_key, digest, resume.sig))
      co_return fail("shared guest could not prove its identity");
    if (!session.session_key) co_return fail("host key missing");
    answer = sh::encode_hex(
        session.session_key->sign(sh::resume_digest(resume.session_id, static_cast<std::uint64_t>(resume.at), 0)));
    session.last_resume_at = resume.at;
  }
  const protocol::Wire resumed = wire::Resumed{.at = resume.at, .sig = answer};
  auto sent = co_await sh::within(sh::send_frame(stream->sink, resumed), times_.resume);
  if (!sent) co_return fail("the resume answer was not taken in time");
  if (!*sent) co_return std::unexpected(std::move(sent->error()));
  std::lock_guard hold(lock_);
  if (!session_ || !can_resume(*session_, resume.session_id, ShareSide::kHost) ||
      session_->last_resume_at != resume.at)
    co_return fail("shared resume was superseded");
  auto& session = *session_;
  resume_link(session, connection, stream);
  broadcast(session);
  co_return Result<void>{};
}

// ---- the owner's operations ----

std::optional<protocol::ShareState> ShareManager::state() const {
  std::lock_guard hold(lock_);
  if (!session_) return std::nullopt;
  return session_->state;
}

Result<protocol::ShareState> ShareManager::invite(const protocol::ShareInvite& params,
                                                  const protocol::AgentSummary& agent, bool english) {
  if (!all_off(params.grants)) return fail("this computer can share a viewing session");
  std::lock_guard hold(lock_);
  if (session_) return fail("dismiss the previous shared session first");
  auto folder = sh::check_shared_folder(agent.cwd, paths::home_dir());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string id = uuid::v4();
  ShareSession session;
  session.state = sh::new_state(id, ShareSide::kHost, ShareStage::kInviting, computer_name_, english, now());
  if (params.rules) {
    auto text = sh::normalize_rules(*params.rules);
    if (!text) return std::unexpected(std::move(text.error()));
    session.state.rules.text = std::move(*text);
  }
  session.state.agent_id = agent.id;
  session.state.agent_here = protocol::ShareAgent{.provider = sh::clean_text(agent.provider.text(), sh::kAgentProviderChars),
                                                  .name = sh::clean_text(agent.title, sh::kAgentNameChars)};
  session.state.folder = text::to_valid_utf8(folder->string());
  session.state.host_folder = text::to_valid_utf8(folder->filename().string());
  session.state.here = sh::cap_grants(params.grants);
  session.state.duration = params.duration;
  session.pending_invite = sh::PendingInvite::create(now());
  const peer::EndpointAddress address = endpoint_.addr();
  auto info = sh::invite_info(*session.pending_invite, sh::InvitePayload{.computer_name = computer_name_, .address = &address});
  if (!info) return std::unexpected(std::move(info.error()));
  session.state.invite = std::move(*info);
  broadcast(session);
  session_ = std::move(session);
  return session_->state;
}

Result<void> ShareManager::verify(const protocol::ShareVerify& params) {
  std::lock_guard hold(lock_);
  if (!session_ || session_->state.stage != ShareStage::kVerifying) return fail("no shared verification is waiting");
  auto& session = *session_;
  if (!session.state.peer) return fail("no other computer is present");
  const std::string key = session.state.peer->key;
  if (!params.matches) {
    if (auto blocked = sh::block_peer(store_, key, now()); !blocked) return blocked;
    end_session(session, ShareEndReason::kMismatch, Where::kHere);
    broadcast(session);
    return {};
  }
  if (!session.verify_deadline || now() >= *session.verify_deadline) return fail("the shared verification expired");
  if (session.digits_confirmed) return {};
  if (params.nickname)
    if (auto named = sh::set_nickname(store_, key, *params.nickname); !named)
      return std::unexpected(std::move(named.error()));
  if (auto kept = sh::set_remembered(store_, key, params.remember); !kept) return kept;
  auto row = sh::find_peer(store_, key);
  if (!row) return std::unexpected(std::move(row.error()));
  session.state.peer = *row ? std::optional(sh::peer_from_row(**row)) : std::nullopt;
  if (session.state.side == ShareSide::kGuest) {
    if (auto sent = send_on(session, wire::Verified{}); !sent) return sent;
    session.digits_confirmed = true;
  } else {
    session.digits_confirmed = true;
    if (session.peer_verified)
      if (auto offered = send_offer(session); !offered) return offered;
  }
  broadcast(session);
  return {};
}

Result<protocol::ShareState> ShareManager::accept(const protocol::ShareAccept& params) {
  std::lock_guard hold(lock_);
  if (!session_ || session_->state.stage != ShareStage::kReviewing || session_->state.side != ShareSide::kGuest)
    return fail("review the shared session first");
  auto& session = *session_;
  if (session.acceptance_sent) return fail("the decision is already pending");
  if (params.rules_version != session.state.rules.version) return fail("the session rules changed");
  if (!all_off(params.grants) || params.folder || params.provider) return fail("this computer can join as a viewer");
  if (!session.session_key) return fail("shared session key missing");
  const protocol::Grants none{};
  auto sig = sign_terms(session, none);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (!send_on(session, wire::Accept{.rules_version = params.rules_version, .grants = none, .agent = std::nullopt,
                                     .sig = std::move(*sig)}))
    return fail(std::string(kUnavailableLink));
  session.state.here = none;
  session.acceptance_sent = true;
  broadcast(session);
  return session.state;
}

Result<protocol::ShareState> ShareManager::extend(const protocol::ShareExtend& params) {
  std::lock_guard hold(lock_);
  if (!session_ || session_->state.stage != ShareStage::kOpen || !session_->state.link.connected ||
      !session_->state.ends_at || now() >= *session_->state.ends_at)
    return fail("the shared session is not connected");
  auto& session = *session_;
  if (!params.accept) {
    if (session.state.extension) return fail("an extension is already pending");
    if (auto end = extended_end(session, params.minutes); !end) return std::unexpected(std::move(end.error()));
    const std::string id = uuid::v4();
    if (!send_on(session, wire::Extend{.id = id, .minutes = params.minutes, .prior_end = *session.state.ends_at}))
      return fail(std::string(kUnavailableLink));
    session.state.extension =
        protocol::ShareExtension{.id = id, .minutes = params.minutes, .asked_by = Where::kHere, .asked_at = now()};
  } else {
    const auto& pending = session.state.extension;
    if (!pending || !params.id || *params.id != pending->id || pending->asked_by == Where::kHere)
      return fail("the shared extension proposal changed");
    if (session.extension_answer_sent) return fail("the answer is already pending");
    if (session.state.side == ShareSide::kHost && *params.accept) {
      const auto id = pending->id;
      const auto minutes = pending->minutes;
      if (auto applied = apply_extension(session, id, minutes); !applied) return std::unexpected(std::move(applied.error()));
    } else {
      wire::ExtendReply reply{.id = pending->id, .accept = *params.accept};
      if (!send_on(session, reply)) return fail(std::string(kUnavailableLink));
      if (*params.accept) {
        session.extension_answer_sent = true;
      } else {
        session.last_extension_answer = reply;
        session.state.extension.reset();
        session.extension_answer_sent = false;
      }
    }
  }
  broadcast(session);
  return session.state;
}

Result<void> ShareManager::end_now() {
  std::lock_guard hold(lock_);
  if (!session_) return fail("no shared session");
  auto& session = *session_;
  switch (session.state.stage) {
    case ShareStage::kEnded: return {};
    case ShareStage::kOpen: end_session(session, ShareEndReason::kEnded, Where::kHere); break;
    case ShareStage::kVerifying:
    case ShareStage::kReviewing: end_session(session, ShareEndReason::kDeclined, Where::kHere); break;
    // No link yet: nobody to tell.
    case ShareStage::kInviting: end_session(session, ShareEndReason::kInviteClosed, Where::kHere); break;
  }
  broadcast(session);
  return {};
}

Result<void> ShareManager::dismiss() {
  std::lock_guard hold(lock_);
  if (session_ && session_->state.stage != ShareStage::kEnded) return fail("end the shared session first");
  session_.reset();
  broadcast_none();
  return {};
}

Result<protocol::ShareState> ShareManager::set_rules(const protocol::ShareSetRules& params) {
  auto text = sh::normalize_rules(params.text);
  if (!text) return std::unexpected(std::move(text.error()));
  std::lock_guard hold(lock_);
  if (!session_ || session_->state.stage != ShareStage::kOpen || session_->state.side != ShareSide::kHost ||
      !session_->state.ends_at || now() >= *session_->state.ends_at)
    return fail("only the host can edit rules in an open session");
  auto& session = *session_;
  if (*text == session.state.rules.text) return session.state;
  if (session.state.rules.version == std::numeric_limits<std::uint32_t>::max())
    return fail("shared rules version exhausted");
  protocol::SessionRules rules{session.state.rules.version + 1, std::move(*text), now()};
  if (!send_on(session, wire::RulesNow{rules})) return fail(std::string(kUnavailableLink));
  session.state.rules = rules;
  if (auto logged = append_log(session, LogEvent::kRulesChanged, "v" + std::to_string(rules.version)); !logged)
    return std::unexpected(std::move(logged.error()));
  broadcast(session);
  return session.state;
}

Result<protocol::ShareLogPage> ShareManager::read_log(const protocol::GetShareLog& params) const {
  std::optional<std::string> current;
  {
    std::lock_guard hold(lock_);
    if (session_) current = session_->state.session_id;
  }
  return sh::read_page(store_, params, current ? std::optional<std::string_view>(*current) : std::nullopt);
}

Result<std::vector<protocol::SharePeer>> ShareManager::list_peers() const { return sh::list_peers(store_); }

Result<std::vector<protocol::SharePeer>> ShareManager::update_peer(const protocol::UpdateSharePeer& params) {
  auto key = sh::peer_key(params.key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (params.forget) {
    if (auto forgot = sh::forget_peer(store_, *key); !forgot) return std::unexpected(std::move(forgot.error()));
    return sh::list_peers(store_);
  }
  if (params.nickname)
    if (auto named = sh::set_nickname(store_, *key, *params.nickname); !named)
      return std::unexpected(std::move(named.error()));
  if (params.remembered)
    if (auto kept = sh::set_remembered(store_, *key, *params.remembered); !kept)
      return std::unexpected(std::move(kept.error()));
  if (params.blocked) {
    auto changed = *params.blocked ? sh::block_peer(store_, *key, now()) : sh::unblock_peer(store_, *key);
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  {
    std::lock_guard hold(lock_);
    if (session_ && session_->state.peer && session_->state.peer->key == *key) {
      auto& session = *session_;
      auto row = sh::find_peer(store_, *key);
      if (!row) return std::unexpected(std::move(row.error()));
      session.state.peer = *row ? std::optional(sh::peer_from_row(**row)) : std::nullopt;
      if (params.blocked && *params.blocked && session.state.stage != ShareStage::kEnded)
        end_session(session, ShareEndReason::kRefused, Where::kHere);
      broadcast(session);
    }
  }
  return sh::list_peers(store_);
}

Result<bool> ShareManager::shared_chat(const store::Store& store, std::string_view agent_id) {
  if (!agent_id.starts_with(kSharedChatPrefix)) return false;
  const std::string_view id = agent_id.substr(kSharedChatPrefix.size());
  if (!sh::valid_session_id(id)) return false;
  auto state = store.get_share_session_state(id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return false;
  auto identity = json::read_text<protocol::Identity>(**state);
  if (!identity) return fail(identity.error().text());
  return identity->side == ShareSide::kGuest;
}

// ---- the relay and the tasks ----

void ShareManager::relay_items(std::string_view agent_id, const std::vector<protocol::TimelineItem>& items) {
  std::lock_guard hold(lock_);
  if (!session_) return;
  auto& session = *session_;
  if (session.state.side != ShareSide::kHost || session.state.stage != ShareStage::kOpen ||
      session.state.agent_id != agent_id || !session.state.ends_at || now() >= *session.state.ends_at ||
      !session.state.agent_here)
    return;
  for (const auto& item : items) {
    session.relay_seen = std::max(session.relay_seen, item.seq);
    if (item.seq <= session.relay_floor) continue;
    if (!std::holds_alternative<protocol::item::UserMessage>(item.kind) &&
        !std::holds_alternative<protocol::item::AssistantMessage>(item.kind))
      continue;
    auto entry = sh::entry_from_item(item, *session.state.agent_here, Where::kHere);
    if (!entry) continue;
    if (auto* person = std::get_if<protocol::SharedPerson>(&entry->kind)) person->text = sh::relay_text(person->text);
    if (auto* reply = std::get_if<protocol::SharedReply>(&entry->kind)) reply->text = sh::relay_text(reply->text);
    if (std::any_of(session.relay_ring.begin(), session.relay_ring.end(),
                    [&](const auto& seen) { return seen.id == entry->id; }))
      continue;
    if (session.link && !session.link->send(wire::Entry{*entry}))
      session.link->connection.close(0, "shared chat receiver is slow");
    if (session.relay_ring.size() >= kRelayRing) session.relay_ring.pop_front();
    session.relay_ring.push_back(std::move(*entry));
  }
}

// A relay that fell behind the hub reads what it missed from the store, so no finished item
// of the shared agent is skipped in silence.
void ShareManager::resync_relay_from_store() {
  std::string agent_id;
  std::uint64_t after = 0;
  {
    std::lock_guard hold(lock_);
    if (!session_ || session_->state.side != ShareSide::kHost || session_->state.stage != ShareStage::kOpen ||
        !session_->state.agent_id)
      return;
    agent_id = *session_->state.agent_id;
    after = session_->relay_seen;
  }
  for (;;) {
    auto page = store_.timeline_after(agent_id, after, 200);
    if (!page) {
      log::warn(kTarget, "the shared relay could not catch up: " + page.error().message());
      return;
    }
    if (page->items.empty()) return;
    relay_items(agent_id, page->items);
    after = page->items.back().seq;
    if (!page->more) return;
  }
}

namespace {

// The first tick at once, then one a period; ends with the manager.
Task<void> tick_task(std::weak_ptr<ShareManager> weak, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto self = weak.lock()) self->tick();
    else co_return;
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

Task<void> ShareManager::relay_task(Hub::Subscription subscription) {
  std::weak_ptr<ShareManager> weak = weak_from_this();
  for (;;) {
    auto received = co_await subscription.receive();
    auto self = weak.lock();
    if (!self) co_return;
    if (std::holds_alternative<Lagged>(received)) {
      self->resync_relay_from_store();
      continue;
    }
    if (std::holds_alternative<ChannelClosed>(received)) co_return;
    const auto& item = std::get<HubItem>(received);
    if (!item.event) continue;
    if (const auto* timeline = std::get_if<protocol::event::Timeline>(&item.event->body))
      self->relay_items(timeline->agent_id, timeline->items);
  }
}

void ShareManager::spawn_tasks() {
  auto subscription = hub_.subscribe();
  asio::co_spawn(executor_, relay_task(std::move(subscription)), asio::detached);
  std::weak_ptr<ShareManager> weak = weak_from_this();
  const auto period = times_.tick;
  asio::co_spawn(executor_, tick_task(weak, period), asio::detached);
}

namespace {

class ShareHandler final : public peer::AlpnHandler {
 public:
  explicit ShareHandler(std::weak_ptr<ShareManager> manager) : manager_(std::move(manager)) {}
  std::string debug() const override { return "ShareManager"; }
  Task<std::expected<void, peer::AcceptError>> handle(peer::Connection connection) override {
    if (auto manager = manager_.lock()) manager->admit_connection(std::move(connection));
    co_return std::expected<void, peer::AcceptError>{};
  }

 private:
  std::weak_ptr<ShareManager> manager_;
};

}  // namespace

bool ShareManager::close_link(std::string_view reason) {
  std::lock_guard hold(lock_);
  if (!session_ || !session_->link) return false;
  session_->link->connection.close(0, reason);
  return true;
}

std::shared_ptr<peer::AlpnHandler> ShareManager::alpn_handler() {
  return std::make_shared<ShareHandler>(weak_from_this());
}

}  // namespace yw::daemon::sharing
