/*
 * Takes the frames of an attached link one at a time and moves the shared session through its
 * stages. The loop receives each event on the strand and checks that it still belongs to the
 * current link, and a dispatcher then tests the frame against this computer's side and the stage.
 * Entries, rules and extensions go on to handlers of their own. A handler's failure travels back
 * to the loop, which ends the session as refused, while success without a change is how stale or
 * repeated frames are passed over. Handlers leave the broadcast to the loop, which does it once
 * per event.
 */
#include "daemon/sharing/internal/shared.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "protocol/event.hpp"
#include "share/entry.hpp"
#include "share/log.hpp"
#include "share/names.hpp"
#include "share/rules.hpp"
#include "share/terms.hpp"

namespace yw::daemon::sharing {

Task<void> ShareManager::message_loop(std::shared_ptr<sh::IncomingChannel> incoming) {
  // Held across the awaits, so the manager lives as long as the loop runs; the loop therefore has
  // to leave by one of its returns.
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    auto event = co_await incoming->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    assert(running_on(executor_));
    // While the loop waited, the session may have gone or a resume may have attached a newer link.
    // An event of generation 3 with link 4 attached must not touch the session, so it is dropped
    // and this loop ends.
    if (!session_ || !session_->link || session_->link->generation != event.generation) {
      incoming->close();
      co_return;
    }
    // Taken afresh after each wait, since the session may be replaced while the coroutine is
    // suspended.
    auto& session = *session_;
    if (event.kind == sh::LinkEventKind::kClosed) {
      // Only an open session outlives its link; in any other stage the loss finishes it.
      if (session.state.stage == ShareStage::kOpen) lose_link(session);
      else finish(session, ShareEndReason::kLinkLost, std::nullopt);
      broadcast(session);
      incoming->close();
      co_return;
    }
    if (event.kind == sh::LinkEventKind::kRefused) {
      refuse_session(session);
    } else if (auto handled = handle_message(session, *event.message); !handled) {
      log::debug(kTarget, "shared session frame refused: " + handled.error().message());
      // A session that the handler already ended keeps that ending.
      if (session.state.stage != ShareStage::kEnded) refuse_session(session);
    }
    // Comes before the check for the end, so clients also see the ended stage.
    broadcast(session);
    if (session.state.stage == ShareStage::kEnded) {
      incoming->close();
      co_return;
    }
  }
}

// ---- messages of an established link ----

Result<void> ShareManager::handle_message(ShareSession& session, protocol::Wire& message) {
  assert(running_on(executor_));
  const ShareStage stage = session.state.stage;
  const bool host = session.state.side == ShareSide::kHost;
  const bool open = stage == ShareStage::kOpen;
  const bool early = stage == ShareStage::kVerifying || stage == ShareStage::kReviewing;
  const auto unexpected = [] { return fail("unexpected frame for this shared session stage"); };

  if (auto* offer = std::get_if<wire::Offer>(&message)) {
    if (host || stage != ShareStage::kVerifying) return unexpected();
    // The host's terms count only once this computer's owner has confirmed the digits; an early
    // offer cannot skip that comparison.
    if (!session.digits_confirmed) return fail("the guest has not confirmed the digits");
    const std::int64_t at = now();
    // Judged by this computer's clock: an end equal to now is refused, one exactly `kDayMs` ahead
    // still passes.
    if (offer->ends_at <= at || offer->ends_at > at + kDayMs) return fail("invalid shared session end");
    if (offer->rules.version == 0) return fail("invalid rules version");
    auto text = sh::normalize_rules(offer->rules.text);
    if (!text) return std::unexpected(std::move(text.error()));
    // Nothing below can fail, so a refused offer leaves the session as it was.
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
    // The confirmations may come in either order. If the host's owner has not confirmed yet, only
    // this flag is kept and nothing is sent.
    session.peer_verified = true;
    if (session.digits_confirmed) return send_offer(session);
    return {};
  }
  if (auto* accept = std::get_if<wire::Accept>(&message)) {
    if (!host || stage != ShareStage::kReviewing) return unexpected();
    // With rules at version 2, an acceptance of version 1 is refused: the guest agreed to a text
    // that no longer holds.
    if (accept->rules_version != session.state.rules.version)
      return fail("the guest agreed to another rules version");
    // The same capped grants are checked against the guest's signature, stored and signed by the
    // host, so both signatures cover what is kept.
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
    // Signed before the session opens, so a failed signature leaves it in review.
    auto sig = sign_terms(session, capped);
    if (!sig) return std::unexpected(std::move(sig.error()));
    // One clock reading serves both the host's session and the frame, giving both computers the
    // same start.
    const std::int64_t started = now();
    if (auto opened = open_session(session, started); !opened) return opened;
    if (!send_on(session, wire::Opened{.started_at = started, .ends_at = *session.state.ends_at, .sig = *sig}))
      return fail(std::string(kUnavailableLink));
    // Logged after `Opened` is sent, because a guest still in review refuses log frames.
    return log_opening(session);
  }
  if (auto* opened = std::get_if<wire::Opened>(&message)) {
    // The host cannot open a session that this guest has not yet accepted.
    if (host || stage != ShareStage::kReviewing || !session.acceptance_sent) return unexpected();
    if (!session.state.ends_at || opened->started_at >= opened->ends_at || opened->ends_at != *session.state.ends_at ||
        now() >= opened->ends_at)
      return fail("invalid shared session time");
    // On this side the guest's grants are `here`; the host passed the same grants as `capped`.
    auto digest = accept_digest(session, session.state.here);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!session.peer_session_key) return fail("host key missing");
    if (!sh::verify_signature(*session.peer_session_key, *digest, opened->sig))
      return fail("host did not sign these terms");
    if (auto r = open_session(session, opened->started_at); !r) return r;
    return log_opening(session);
  }
  if (auto* abort = std::get_if<wire::Abort>(&message)) {
    // `Abort` ends a session before it opens and `Bye` an open one; either in the other's stage is
    // refused.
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
  // An entry arriving at or after the end is dropped without failing the session.
  if (!session.state.ends_at || at >= *session.state.ends_at) return {};
  // What the host resends after a resume starts after the last entry kept: one whose store
  // failed is asked for again.
  const bool resent_after =
      std::holds_alternative<protocol::SharedPerson>(entry.kind) || std::holds_alternative<protocol::SharedReply>(entry.kind);
  auto item = sh::entry_to_item(entry, *session.state.agent_id, at);
  if (!item) {
    // An entry that gives no item is still marked as taken, or each resume would bring it again.
    if (resent_after) session.last_entry_taken = entry.id;
    return {};
  }
  auto stored = store_.append_capped_timeline_item(*item);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (resent_after) session.last_entry_taken = entry.id;
  if (*stored)
    hub_.publish(*session.state.agent_id,
                 protocol::Event(protocol::event::Timeline{.agent_id = *session.state.agent_id, .items = {*item}}));
  return {};
}

// With version 3 held, 2 fails and 4 replaces it. A repeated 3 passes only with the same text and
// time; the text is compared normalized, as it is stored.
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
  // The request names the end it would extend; if that end has moved since, the request is stale
  // and ignored.
  if (!session.state.ends_at || *session.state.ends_at != message.prior_end) return {};
  if (!extended_end(session, message.minutes)) return {};
  if (session.last_extension_answer) {
    // A request already declined gets the same refusal again instead of being shown to the owner
    // once more.
    if (const auto* reply = std::get_if<wire::ExtendReply>(&*session.last_extension_answer);
        reply && reply->id == message.id && !reply->accept)
      return send_on(session, *reply);
  }
  const auto& pending = session.state.extension;
  // When both sides ask at once, the host's request wins: the guest replaces its own with it,
  // while the host keeps its own and ignores the guest's. Both are left with the same id.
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
  // An accepting guest only agrees; the new end is set by the host and reaches the guest as
  // `Extended`.
  if (session.state.side == ShareSide::kGuest) return fail("only the host confirms a new deadline");
  // Copied because `pending` refers into the session, which applying the extension may change.
  const auto id = pending->id;
  const auto minutes = pending->minutes;
  return apply_extension(session, id, minutes);
}

Result<void> ShareManager::take_extended(ShareSession& session, const wire::Extended& message) {
  // A repeat of an extension already applied carries an end no later than the one held, and is
  // ignored.
  if (!session.state.ends_at || message.ends_at <= *session.state.ends_at) return {};
  const auto& pending = session.state.extension;
  // The guest must have asked for this extension itself or have sent its answer to the host's
  // request.
  if (!pending || pending->id != message.id || (pending->asked_by != Where::kHere && !session.extension_answer_sent))
    return fail("the guest did not accept this new deadline");
  auto end = extended_end(session, pending->minutes);
  if (!end) return std::unexpected(std::move(end.error()));
  // The end is worked out here from the agreed minutes, so the host cannot announce a different
  // one.
  if (*end != message.ends_at) return fail("unexpected shared deadline");
  session.state.ends_at = message.ends_at;
  session.state.extension.reset();
  session.extension_answer_sent = false;
  return {};
}

}  // namespace yw::daemon::sharing
