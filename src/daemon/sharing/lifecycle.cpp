/*
 * Carries a session from the finished handshake to its end. start_session records the peer and
 * attaches the link, send_offer puts the terms forward, accept_digest and sign_terms bind both
 * sides to them, and open_session starts the relay. From then on tick watches the deadlines. An
 * end from this side goes through end_session, which logs, tells the other computer and then
 * clears, in that order, because finish drops the key and the link the first two need. The steps
 * share one ShareSession record.
 */
#include "daemon/sharing/internal/shared.hpp"


#include <algorithm>

#include <date/tz.h>

#include "core/log.hpp"
#include "json/record.hpp"
#include "share/log.hpp"
#include "share/peers.hpp"
#include "share/terms.hpp"

namespace yw::daemon::sharing {

namespace {

// The length of a session by its duration; "today" runs to the next local midnight.
Result<std::int64_t> session_length(protocol::ShareDuration duration, std::int64_t now) {
  // The two fixed lengths need no calendar; any other duration runs to the end of the local day.
  if (duration == protocol::ShareDuration::kHour) return 3'600'000;
  if (duration == protocol::ShareDuration::kEightHours) return 28'800'000;
  // The time zone library reports a missing zone or database by throwing, which becomes a plain
  // error here.
  try {
    const auto* zone = date::current_zone();
    const auto instant = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now));
    const auto local = zone->to_local(instant);
    const auto today = date::floor<date::days>(local);
    const auto tomorrow = today + date::days(1);
    const auto info = zone->get_info(date::local_seconds(tomorrow));
    // Where the clocks jump forward over midnight, that local time does not exist and has no
    // instant to end at.
    if (info.result == date::local_info::nonexistent) return fail("local midnight is unavailable");
    // Where the clocks go back over midnight it comes twice, and the session ends at the first.
    const auto midnight = zone->to_sys(date::local_seconds(tomorrow), date::choose::earliest);
    const std::int64_t until =
        std::chrono::duration_cast<std::chrono::milliseconds>(midnight.time_since_epoch()).count() - now;
    // At 22:30 local time this gives 5,400,000 ms. On a day of 25 hours, 00:10 is 24 h 50 min
    // before midnight, which is cut to 24 hours. The lower bound keeps the length positive.
    return std::clamp<std::int64_t>(until, 1, kDayMs);
  } catch (const std::exception&) {
    return fail("invalid local date");
  }
}

// Points into the session's own key, so the result must not outlive the session or its key. It is
// built anew for each call, because lines_written changes with every line.
sh::LogSession log_session(const ShareSession& session) {
  return sh::LogSession{.session_id = session.state.session_id,
                        .mine = session.state.side,
                        .signing_key = session.session_key ? &*session.session_key : nullptr,
                        .peer_session_key = session.peer_session_key,
                        .lines_written = session.log_count};
}

}  // namespace

// Clears the session but neither logs nor tells the other side, so callers do that first. The
// record itself stays, with its peer, reason and stage, until it is dismissed.
void ShareManager::finish(ShareSession& session, ShareEndReason reason, std::optional<Where> by) {
  assert(running_on(executor_));
  if (session.link) {
    // The link is moved out before the task is spawned: the session has no link from this moment,
    // while the task keeps the connection up until what was queued has arrived.
    LinkHandle link = std::move(*session.link);
    session.link.reset();
    tasks_.spawn(close_later(std::move(link), times_.close_delay));
  }
  session.pending_invite.reset();
  session.relay_ring.clear();
  // The private key's bytes are wiped before the object is dropped. After this nothing more can be
  // signed for the session.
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

// The other computer hears of the end if a link is up: `bye` once open, `abort` before.
void ShareManager::tell_end(ShareSession& session, ShareEndReason reason) {
  // A failed send is ignored: without a link there is nobody to tell, and the session ends all the
  // same. The stage picks the message, so this must run before finish sets it to ended.
  if (session.state.stage == ShareStage::kOpen) (void)send_on(session, wire::Bye{reason});
  else (void)send_on(session, wire::Abort{reason});
}

// Ends the session from this side: an open one writes its end to the log first.
void ShareManager::end_session(ShareSession& session, ShareEndReason reason, std::optional<Where> by) {
  // The log line needs the open stage and the session key, and the message needs the link; finish
  // takes all three away. The line is also queued before `bye`, so the other side gets it first.
  log_end(session, reason);
  tell_end(session, reason);
  finish(session, reason, by);
}

// A refusal is said to the other computer too, so that it ends with the same reason instead
// of waiting for a link that will not come back.
void ShareManager::refuse_session(ShareSession& session) {
  // Nothing is logged here, unlike in end_session.
  tell_end(session, ShareEndReason::kRefused);
  finish(session, ShareEndReason::kRefused, std::nullopt);
}

// ---- the log ----

Result<void> ShareManager::append_log(ShareSession& session, LogEvent event, std::string_view detail) {
  auto line = sh::append_own_line(store_, log_session(session), event, detail, now());
  if (!line) return std::unexpected(std::move(line.error()));
  // No line came back, so there is nothing to count or send, and this is not an error.
  if (!*line) return {};
  // Counted once the line is stored, as the count goes into the next line's log session.
  ++session.log_count;
  // A full queue would leave a gap in the other side's copy of the log, so the connection is
  // closed instead. The line is stored here by then, so the call still succeeds.
  if (session.link && !session.link->send(wire::Log{std::move(**line)}))
    session.link->connection.close(0, "shared log receiver is slow");
  return {};
}

Result<void> ShareManager::receive_log_line(ShareSession& session, const protocol::ShareLogEntry& entry) {
  return sh::receive_line(store_, log_session(session), entry, now());
}

// The host writes three lines and the guest two, since the invite was the host's. Rules of version
// 3 are logged as accepted with `v3`. The first line that fails stops the rest.
Result<void> ShareManager::log_opening(ShareSession& session) {
  const std::string accepted = "v" + std::to_string(session.state.rules.version);
  if (session.state.side == ShareSide::kHost) {
    if (auto r = append_log(session, LogEvent::kInviteCreated, json::text_of(session.state.duration)); !r) return r;
  }
  if (auto r = append_log(session, LogEvent::kJoined, ""); !r) return r;
  return append_log(session, LogEvent::kAccepted, accepted);
}

void ShareManager::log_end(ShareSession& session, ShareEndReason reason) {
  // A session that never opened has no opening lines, so it gets no end line either.
  if (session.state.stage != ShareStage::kOpen) return;
  // A failed write is only a warning: the end must go through even when the store does not take
  // the line.
  if (auto r = append_log(session, LogEvent::kEnded, json::text_of(reason)); !r)
    log::warn(kTarget, "could not record shared session end: " + r.error().message());
}

// ---- starting, offering, accepting, opening ----

Result<void> ShareManager::start_session(ShareSession& session, HandshakeOutcome outcome) {
  const std::string peer_text = sh::encode_hex(outcome.peer_key);
  // Stored by role, so the record names the same host and guest keys on both computers.
  protocol::Identity identity{.side = outcome.side};
  const sh::Bytes32 own_session = outcome.session_key.public_key().bytes();
  if (outcome.side == ShareSide::kHost) {
    identity.host.bytes = own_session;
    identity.guest.bytes = outcome.peer_session_key;
  } else {
    identity.guest.bytes = own_session;
    identity.host.bytes = outcome.peer_session_key;
  }
  // Claims the id before the session changes. An id the store already holds comes back as false,
  // not as an error, so a session id cannot be used twice on this computer.
  auto inserted = store_.insert_share_session(outcome.session_id, json::to_text(identity), now());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!*inserted) return fail("this shared session id was already used");
  // Asked before record_peer runs, so the change is judged against what the store held before this
  // session.
  auto change = sh::check_peer_identity(store_, peer_text, outcome.peer_name);
  if (!change) return std::unexpected(std::move(change.error()));
  session.state.key_change = std::move(*change);
  auto peer = sh::record_peer(store_, peer_text, outcome.peer_name, now());
  if (!peer) return std::unexpected(std::move(peer.error()));
  session.state.peer = std::move(*peer);
  // On the guest's side this replaces the provisional id join_here made up.
  session.state.session_id = outcome.session_id;
  session.state.side = outcome.side;
  session.state.stage = ShareStage::kVerifying;
  session.state.sas = outcome.sas;
  session.verify_deadline = now() + times_.verify_ms;
  // When both computers remember each other, the digits count as confirmed on both sides and
  // nobody has to compare them.
  session.digits_confirmed = session.peer_verified = outcome.both_remembered;
  session.state.invite.reset();
  session.pending_invite.reset();
  session.session_key = std::move(outcome.session_key);
  session.peer_session_key = outcome.peer_session_key;
  if (outcome.host_addr) session.host_addr = std::move(outcome.host_addr);
  attach_link(session, std::move(outcome.connection), std::move(outcome.stream));
  // Only the host offers. A remembered guest stays in verifying until the offer arrives.
  if (outcome.both_remembered && outcome.side == ShareSide::kHost) return send_offer(session);
  return {};
}

Result<void> ShareManager::send_offer(ShareSession& session) {
  const std::int64_t at = now();
  auto length = session_length(session.state.duration, at);
  if (!length) return std::unexpected(std::move(length.error()));
  // The end is fixed when the offer is made, not when it is accepted: with one hour, ends_at is
  // `at` plus 3,600,000, and time spent reviewing counts against it.
  wire::Offer offer{.rules = session.state.rules,
                    .grants = session.state.here,
                    .folder = session.state.host_folder,
                    .ends_at = at + *length,
                    .duration = session.state.duration,
                    .agent = session.state.agent_here};
  // Read before the offer is moved into the message.
  const std::int64_t ends = offer.ends_at;
  // The session moves on to reviewing only when the offer is queued; otherwise stage, end and
  // digits stay as they were.
  if (!send_on(session, std::move(offer))) return fail(std::string(kUnavailableLink));
  session.state.stage = ShareStage::kReviewing;
  session.state.ends_at = ends;
  session.state.sas.reset();
  return {};
}

Result<sh::Bytes32> ShareManager::accept_digest(const ShareSession& session, const protocol::Grants& guest) const {
  if (!session.state.peer) return fail("shared peer missing");
  auto peer = sh::hex32(session.state.peer->key);
  // The stored text must decode and also be a valid public key.
  if (!peer || !peer::PublicKey::from_bytes(*peer)) return fail("not a computer key");
  if (!session.session_key) return fail("shared session key missing");
  if (!session.peer_session_key) return fail("shared peer key missing");
  // An offer is already expired at the exact moment of ends_at, as in check_deadlines.
  if (!session.state.ends_at || now() >= *session.state.ends_at) return fail("shared offer expired");
  const bool host = session.state.side == ShareSide::kHost;
  const sh::Bytes32 mine = endpoint_.id().bytes();
  const sh::Bytes32 own_session = session.session_key->public_key().bytes();
  // Both computers must get the same digest, so each value is placed by role. The host's grants
  // are `here` on the host and `there` on the guest; the guest's come in as a parameter. A field
  // filled by own and other instead would give two digests, and the signatures would not match.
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
  // Signed with the session key, which the handshake certified with the computer's own key.
  return sh::encode_hex(session.session_key->sign(*digest));
}

Result<void> ShareManager::open_session(ShareSession& session, std::int64_t started_at) {
  if (!session.state.peer) return fail("shared peer missing");
  auto counted = sh::count_session(store_, session.state.peer->key, now());
  if (!counted) return std::unexpected(std::move(counted.error()));
  session.state.peer = std::move(*counted);
  if (session.state.side == ShareSide::kGuest) {
    // The guest's chat id follows from the session id, so the same session always leads to the
    // same chat.
    session.state.agent_id = std::string(kSharedChatPrefix) + session.state.session_id;
  } else {
    if (!session.state.agent_id) return fail("host chat missing");
    auto top = store_.max_timeline_seq(*session.state.agent_id);
    if (!top) return std::unexpected(std::move(top.error()));
    // The newest entry already in the host's chat marks the start: with 41 as the highest seq, the
    // relay goes on from 42, and what was written before the session stays on the host.
    session.relay_floor = static_cast<std::uint64_t>(*top);
    session.relay_seen = session.relay_floor;
  }
  session.state.started_at = started_at;
  session.state.stage = ShareStage::kOpen;
  if (!session.link) return fail("shared link missing");
  // The flag is shared with the link's reader, so the change takes effect there without a message.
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
  // Room for two is asked because the `extended` message is followed by the log line. With room
  // for one, the end would move and the line would then find the queue full, which closes the
  // connection.
  if (!session.link || !session.link->has_room(2) || !send_on(session, message)) return fail(std::string(kUnavailableLink));
  session.state.ends_at = *end;
  // Kept after the request is cleared, so the answer can still be given later.
  session.last_extension_answer = message;
  session.state.extension.reset();
  session.extension_answer_sent = false;
  return append_log(session, LogEvent::kExtended, std::to_string(minutes));
}

// ---- the deadlines ----

void ShareManager::check_deadlines() {
  assert(running_on(executor_));
  if (!session_) return;
  auto& session = *session_;
  const std::int64_t at = now();
  std::optional<ShareEndReason> reason;
  switch (session.state.stage) {
    case ShareStage::kInviting:
      // An invite without a pending code has no expiry to check.
      if (session.pending_invite && at >= session.pending_invite->expiry) reason = ShareEndReason::kInviteClosed;
      break;
    case ShareStage::kVerifying:
      // A guest still in its handshake has no deadline here yet; the time limits in join_here
      // cover it until start_session sets one.
      if (session.verify_deadline && at >= *session.verify_deadline) reason = ShareEndReason::kExpired;
      break;
    case ShareStage::kReviewing:
      if (session.state.ends_at && at >= *session.state.ends_at) reason = ShareEndReason::kExpired;
      break;
    case ShareStage::kOpen:
      // The agreed end is checked first, so a session that is both over and without a link ends as
      // expired. The lost link is measured on the steady clock, which a change of the system time
      // does not move.
      if (session.state.ends_at && at >= *session.state.ends_at) reason = ShareEndReason::kExpired;
      else if (session.link_lost_at && std::chrono::steady_clock::now() - *session.link_lost_at >= times_.link_lost_limit)
        reason = ShareEndReason::kLinkLost;
      break;
    case ShareStage::kEnded: break;
  }
  if (!reason) return;
  // No one is named as the cause, since time ended the session and not a person.
  end_session(session, *reason, std::nullopt);
  broadcast(session);
}

void ShareManager::tick() {
  // Deadlines come first, so that the resume and the relay meet a session that has already ended
  // and not one about to end.
  check_deadlines();
  start_resume();
  release_relay();
}

}  // namespace yw::daemon::sharing
