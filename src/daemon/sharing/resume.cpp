#include "daemon/sharing/internal/shared.hpp"


#include <algorithm>
#include <iterator>

#include "core/log.hpp"
#include "share/entry.hpp"
#include "share/frame.hpp"
#include "share/log.hpp"
#include "share/sas.hpp"

namespace yw::daemon::sharing {

// ---- loss and resume ----

namespace {

constexpr std::int64_t kResumeSkewMs = 30'000;

// A resume queues at once on the new link everything it sends again: this side's log lines
// (at most 255 in a session, the return among them), the last extension answer and a pending
// proposal, and on the host the rules, the gap note and the ring. The queue takes all of it;
// the writer's pace lets it go.
static_assert(sh::kMaxOwnLines + 2 + 1 + 1 + kRelayRing <= sh::kOutgoingRoom);

// The resume exchange on the guest: `resume` sent, `resumed` checked with the host's key.
Task<Result<Dialed>> resume_exchange(peer::Endpoint endpoint, peer::EndpointAddress host, std::string session_id,
                                     std::int64_t at, std::string sig, sh::Bytes32 host_session_key,
                                     std::optional<std::string> last_entry) {
  auto dialed = co_await dial(endpoint, std::move(host));
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  // Messages awaited into a send are named first: g++ 12 destroys a temporary of a
  // co_await expression twice.
  const protocol::Wire request =
      wire::Resume{.session_id = session_id, .at = at, .sig = std::move(sig), .last_entry = std::move(last_entry)};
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
  // An edit whose `rules` went with the lost link is known to the guest only by its log line.
  if (session.state.side == ShareSide::kHost)
    if (auto sent = send_on(session, wire::RulesNow{session.state.rules}); !sent) return sent;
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

// The ring holds what the host's relay sent: the entries after the last one the guest took go
// again, in order, and the relay then goes on from the store where the pace or the lost link
// held it. When the ring no longer reaches back to that one, the guest's chat is told first
// that a part is missing. A queue that does not take them all closes the link, as the relay
// does; the next resume goes on from what arrived.
void ShareManager::resend_missed(ShareSession& session, const std::optional<std::string>& last_taken) {
  if (session.state.side != ShareSide::kHost || !session.link) return;
  const auto& ring = session.relay_ring;
  auto from = ring.begin();
  bool gap = session.relay_ring_dropped;
  if (last_taken) {
    auto found = std::find_if(ring.begin(), ring.end(), [&](const auto& entry) { return entry.id == *last_taken; });
    if (found != ring.end()) {
      from = std::next(found);
      gap = false;
    }
  }
  const auto send = [&](protocol::SharedEntry entry) {
    if (session.link->send(wire::Entry{std::move(entry)})) return true;
    session.link->connection.close(0, "shared chat receiver is slow");
    return false;
  };
  if (gap && !send(sh::gap_entry("gap-" + std::to_string(session.last_resume_at), now()))) return;
  for (auto it = from; it != ring.end(); ++it)
    if (!send(*it)) return;
}

void ShareManager::resume_link(ShareSession& session, peer::Connection connection, std::shared_ptr<LinkStream> stream,
                               const std::optional<std::string>& last_taken) {
  attach_link(session, std::move(connection), std::move(stream));
  if (auto synced = resync(session); !synced) {
    log::warn(kTarget, "could not resume shared session audit: " + synced.error().message());
    refuse_session(session);
    return;
  }
  resend_missed(session, last_taken);
  release_relay();
}

void ShareManager::start_resume() {
  assert(running_on(executor_));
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
  tasks_.spawn(resume_task(*session.host_addr, session.state.session_id, at, std::move(sig),
                             *session.peer_session_key, session.last_entry_taken));
}

Task<void> ShareManager::resume_task(peer::EndpointAddress host, std::string session_id, std::int64_t at,
                                     std::string sig, sh::Bytes32 host_session_key,
                                     std::optional<std::string> last_entry) {
  auto self = shared_from_this();
  auto raced = co_await sh::within(resume_exchange(endpoint_, std::move(host), session_id, at, std::move(sig),
                                                   host_session_key, std::move(last_entry)),
                                   times_.resume);
  std::optional<Dialed> dialed;
  if (raced && *raced) dialed = std::move(**raced);
  assert(running_on(executor_));
  if (!session_ || !can_resume(*session_, session_id, ShareSide::kGuest)) {
    if (dialed) dialed->connection.close(0, "bye");
    if (session_ && session_->state.session_id == session_id) session_->resuming = false;
    co_return;
  }
  auto& session = *session_;
  session.resuming = false;
  if (!dialed) co_return;
  resume_link(session, dialed->connection, dialed->stream, std::nullopt);
  broadcast(session);
}

Task<Result<void>> ShareManager::host_resume(peer::Connection connection, std::shared_ptr<LinkStream> stream,
                                             wire::Resume resume) {
  assert(running_on(executor_));
  std::string answer;
  {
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
  assert(running_on(executor_));
  if (!session_ || !can_resume(*session_, resume.session_id, ShareSide::kHost) ||
      session_->last_resume_at != resume.at)
    co_return fail("shared resume was superseded");
  auto& session = *session_;
  resume_link(session, connection, stream, resume.last_entry);
  broadcast(session);
  co_return Result<void>{};
}

}  // namespace yw::daemon::sharing
