/*
 * Carries out the owner's requests on the one shared session this manager holds, and on its list
 * of known peers. The public methods take their parameters by value and hand a closure to
 * `on_strand`; the `_here` methods then check and change `session_` on that executor, which their
 * asserts demand. A session goes from `invite` or a join through `verify` and, on the guest,
 * `accept` to the open stage, where `extend` and `set_rules` apply. An ended session stays in
 * `session_` until `dismiss` clears it. Changes that concern the other computer go out through
 * `send_on`, and `broadcast` announces the new state.
 */
#include "daemon/sharing/internal/shared.hpp"

#include <limits>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "json/record.hpp"
#include "share/folder.hpp"
#include "share/invite.hpp"
#include "share/log.hpp"
#include "share/names.hpp"
#include "share/peers.hpp"
#include "share/rules.hpp"
#include "share/terms.hpp"

namespace yw::daemon::sharing {

// ---- the owner's operations ----

Task<std::optional<protocol::ShareState>> ShareManager::state() {
  // The captured shared pointer keeps the manager alive until the closure has run. The caller gets
  // a copy of the state, so it never reads `session_` off the executor. Null means no session at
  // all: an ended one is still returned until it is dismissed.
  return on_strand([self = shared_from_this()]() -> std::optional<protocol::ShareState> {
    assert(running_on(self->executor_));
    if (!self->session_) return std::nullopt;
    return self->session_->state;
  });
}

Task<Result<protocol::ShareState>> ShareManager::invite(protocol::ShareInvite params, protocol::AgentSummary agent,
                                                        bool english) {
  // This function is not a coroutine, so its parameters are gone once it has returned the task.
  // The closure must therefore own them; capturing by reference would dangle if it ran later.
  return on_strand([self = shared_from_this(), params = std::move(params), agent = std::move(agent),
                                english] { return self->invite_here(params, agent, english); });
}

Task<Result<void>> ShareManager::verify(protocol::ShareVerify params) {
  return on_strand([self = shared_from_this(), params = std::move(params)] { return self->verify_here(params); });
}

Task<Result<protocol::ShareState>> ShareManager::accept(protocol::ShareAccept params) {
  return on_strand([self = shared_from_this(), params = std::move(params)] { return self->accept_here(params); });
}

Task<Result<protocol::ShareState>> ShareManager::extend(protocol::ShareExtend params) {
  return on_strand([self = shared_from_this(), params = std::move(params)] { return self->extend_here(params); });
}

Task<Result<void>> ShareManager::end_now() {
  return on_strand([self = shared_from_this()] { return self->end_here(); });
}

Task<Result<void>> ShareManager::dismiss() {
  return on_strand([self = shared_from_this()] { return self->dismiss_here(); });
}

Task<Result<protocol::ShareState>> ShareManager::set_rules(protocol::ShareSetRules params) {
  return on_strand(
      [self = shared_from_this(), params = std::move(params)] { return self->set_rules_here(params); });
}

Task<Result<protocol::ShareLogPage>> ShareManager::read_log(protocol::GetShareLog params) {
  return on_strand([self = shared_from_this(), params = std::move(params)] {
    assert(running_on(self->executor_));
    // A view into the live session's id, not a copy. It stays valid because `read_page` finishes
    // inside this same closure, before anything else on the executor can reset `session_`.
    std::optional<std::string_view> current;
    if (self->session_) current = self->session_->state.session_id;
    return sh::read_page(self->store_, params, current);
  });
}

Task<Result<std::vector<protocol::SharePeer>>> ShareManager::list_peers() {
  return on_strand([self = shared_from_this()] { return sh::list_peers(self->store_); });
}

Task<Result<std::vector<protocol::SharePeer>>> ShareManager::update_peer(protocol::UpdateSharePeer params) {
  return on_strand(
      [self = shared_from_this(), params = std::move(params)] { return self->update_peer_here(params); });
}

Result<protocol::ShareState> ShareManager::invite_here(const protocol::ShareInvite& params,
                                                       const protocol::AgentSummary& agent, bool english) {
  assert(running_on(executor_));
  // Any grant that is on refuses the invite, before the folder is looked at or an id is made.
  if (!all_off(params.grants)) return fail("this computer can share a viewing session");
  // An ended session counts too: it holds the only slot until `dismiss_here` empties it.
  if (session_) return fail("dismiss the previous shared session first");
  auto folder = sh::check_shared_folder(agent.cwd, paths::home_dir());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string id = uuid::v4();
  // Built as a local and moved into `session_` at the end, so a refused rules text or a failed
  // invite leaves the manager without a session, as it was.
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
  // A path may hold bytes that are not UTF-8, so both forms are converted. For a checked folder
  // `/work/app`, `folder` is `/work/app` and `host_folder` is just `app`.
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

// Takes the owner's answer on whether the digits match. It is accepted only in the verifying stage
// and with a peer present, since both outcomes write to that peer's stored record.
Result<void> ShareManager::verify_here(const protocol::ShareVerify& params) {
  assert(running_on(executor_));
  if (!session_ || session_->state.stage != ShareStage::kVerifying) return fail("no shared verification is waiting");
  auto& session = *session_;
  if (!session.state.peer) return fail("no other computer is present");
  const std::string key = session.state.peer->key;
  // Handled ahead of the deadline check, so a mismatch is still taken after the time to confirm
  // has run out. The block is stored first: if that fails, the session goes on verifying and the
  // owner can answer again.
  if (!params.matches) {
    if (auto blocked = sh::block_peer(store_, key, now()); !blocked) return blocked;
    end_session(session, ShareEndReason::kMismatch, Where::kHere);
    broadcast(session);
    return {};
  }
  // The deadline itself is already too late: with a deadline of 5000, 4999 passes and 5000 does
  // not.
  if (!session.verify_deadline || now() >= *session.verify_deadline) return fail("the shared verification expired");
  // Confirming twice succeeds without a second `Verified` or offer; a nickname in the repeated
  // call is not stored.
  if (session.digits_confirmed) return {};
  if (params.nickname)
    if (auto named = sh::set_nickname(store_, key, *params.nickname); !named)
      return std::unexpected(std::move(named.error()));
  if (auto kept = sh::set_remembered(store_, key, params.remember); !kept) return kept;
  // Read back after the two writes, so the state shows the peer as it is now stored. Without a row
  // the state has no peer.
  auto row = sh::find_peer(store_, key);
  if (!row) return std::unexpected(std::move(row.error()));
  session.state.peer = *row ? std::optional(sh::peer_from_row(**row)) : std::nullopt;
  // The guest reports its confirmation to the host, and sets the flag only once the send
  // succeeded, so a failed one can be tried again.
  if (session.state.side == ShareSide::kGuest) {
    if (auto sent = send_on(session, wire::Verified{}); !sent) return sent;
    session.digits_confirmed = true;
  } else {
    // The host sends its offer only when both sides have confirmed. If the guest has not yet, this
    // call just records the host's half.
    session.digits_confirmed = true;
    if (session.peer_verified)
      if (auto offered = send_offer(session); !offered) return offered;
  }
  broadcast(session);
  return {};
}

Result<protocol::ShareState> ShareManager::accept_here(const protocol::ShareAccept& params) {
  assert(running_on(executor_));
  if (!session_ || session_->state.stage != ShareStage::kReviewing || session_->state.side != ShareSide::kGuest)
    return fail("review the shared session first");
  auto& session = *session_;
  if (session.acceptance_sent) return fail("the decision is already pending");
  // Binds the decision to the text the guest reviewed: an answer for version 1 is refused once the
  // state holds version 2.
  if (params.rules_version != session.state.rules.version) return fail("the session rules changed");
  if (!all_off(params.grants) || params.folder || params.provider) return fail("this computer can join as a viewer");
  if (!session.session_key) return fail("shared session key missing");
  const protocol::Grants none{};
  // The signature is made over the same empty grants that the `Accept` frame carries below; the
  // two must stay equal.
  auto sig = sign_terms(session, none);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (!send_on(session, wire::Accept{.rules_version = params.rules_version, .grants = none, .agent = std::nullopt,
                                     .sig = std::move(*sig)}))
    return fail(std::string(kUnavailableLink));
  session.state.here = none;
  // Set only after the frame was taken, so a failed send leaves the guest free to decide again.
  // The stage is not changed here; until it moves, this flag refuses a second decision.
  session.acceptance_sent = true;
  broadcast(session);
  return session.state;
}

// Serves both halves of an extension: without `accept` it proposes one, with `accept` it answers
// the one pending.
Result<protocol::ShareState> ShareManager::extend_here(const protocol::ShareExtend& params) {
  assert(running_on(executor_));
  if (!session_ || session_->state.stage != ShareStage::kOpen || !session_->state.link.connected ||
      !session_->state.ends_at || now() >= *session_->state.ends_at)
    return fail("the shared session is not connected");
  auto& session = *session_;
  if (!params.accept) {
    if (session.state.extension) return fail("an extension is already pending");
    // Called only to learn whether the longer end is allowed. The result is dropped, and `ends_at`
    // stays as it is while the proposal is pending.
    if (auto end = extended_end(session, params.minutes); !end) return std::unexpected(std::move(end.error()));
    const std::string id = uuid::v4();
    if (!send_on(session, wire::Extend{.id = id, .minutes = params.minutes, .prior_end = *session.state.ends_at}))
      return fail(std::string(kUnavailableLink));
    session.state.extension =
        protocol::ShareExtension{.id = id, .minutes = params.minutes, .asked_by = Where::kHere, .asked_at = now()};
  } else {
    const auto& pending = session.state.extension;
    // The id must match the pending proposal, so a late answer cannot hit a newer one, and a side
    // cannot answer its own proposal.
    if (!pending || !params.id || *params.id != pending->id || pending->asked_by == Where::kHere)
      return fail("the shared extension proposal changed");
    if (session.extension_answer_sent) return fail("the answer is already pending");
    // A host that accepts applies the extension directly. A guest that accepts only sends its
    // reply: the proposal stays pending and the deadline unchanged. A refusal, from either side,
    // clears the proposal at once.
    if (session.state.side == ShareSide::kHost && *params.accept) {
      const auto id = pending->id;
      const auto minutes = pending->minutes;
      if (auto applied = apply_extension(session, id, minutes); !applied) return std::unexpected(std::move(applied.error()));
    } else {
      wire::ExtendReply reply{.id = pending->id, .accept = *params.accept};
      if (!send_on(session, reply)) return fail(std::string(kUnavailableLink));
      if (*params.accept) {
        // Blocks a second answer, and tells `resync` to send the acceptance again if the link is
        // lost meanwhile.
        session.extension_answer_sent = true;
      } else {
        // The proposal is cleared just below, so the refusal is kept here for `resync` to repeat
        // on a new link.
        session.last_extension_answer = reply;
        session.state.extension.reset();
        session.extension_answer_sent = false;
      }
    }
  }
  broadcast(session);
  return session.state;
}

Result<void> ShareManager::end_here() {
  assert(running_on(executor_));
  if (!session_) return fail("no shared session");
  auto& session = *session_;
  // The stage picks the reason: an open session is ended, one still being verified or reviewed is
  // declined. Ending an ended session succeeds and changes nothing, so the first reason stands.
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

Result<void> ShareManager::dismiss_here() {
  assert(running_on(executor_));
  if (session_ && session_->state.stage != ShareStage::kEnded) return fail("end the shared session first");
  // Also reached with no session, where dismissing succeeds and is still announced.
  session_.reset();
  broadcast_none();
  return {};
}

Result<protocol::ShareState> ShareManager::set_rules_here(const protocol::ShareSetRules& params) {
  assert(running_on(executor_));
  auto text = sh::normalize_rules(params.text);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!session_ || session_->state.stage != ShareStage::kOpen || session_->state.side != ShareSide::kHost ||
      !session_->state.ends_at || now() >= *session_->state.ends_at)
    return fail("only the host can edit rules in an open session");
  auto& session = *session_;
  // Compared after normalizing, so an edit that comes to the same text makes no new version, frame
  // or log line.
  if (*text == session.state.rules.text) return session.state;
  // One more would wrap the unsigned version round to 0, and `accept_here` tells texts apart by
  // this number.
  if (session.state.rules.version == std::numeric_limits<std::uint32_t>::max())
    return fail("shared rules version exhausted");
  protocol::SessionRules rules{session.state.rules.version + 1, std::move(*text), now()};
  // The host's state changes only after the link took the frame; without a link or room the old
  // rules and version stay. An edit of version 3 goes out as 4 and is logged as `v4`.
  if (!session.link || !session.link->has_room(2) || !send_on(session, wire::RulesNow{rules}))
    return fail(std::string(kUnavailableLink));
  session.state.rules = rules;
  if (auto logged = append_log(session, LogEvent::kRulesChanged, "v" + std::to_string(rules.version)); !logged)
    return std::unexpected(std::move(logged.error()));
  broadcast(session);
  return session.state;
}

Result<std::vector<protocol::SharePeer>> ShareManager::update_peer_here(const protocol::UpdateSharePeer& params) {
  assert(running_on(executor_));
  auto key = sh::peer_key(params.key);
  if (!key) return std::unexpected(std::move(key.error()));
  // Forgetting returns early, so a nickname, remembered or blocked value in the same request is
  // ignored.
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
  // Three cases: absent leaves the block as it is, true sets it, false lifts it.
  if (params.blocked) {
    auto changed = *params.blocked ? sh::block_peer(store_, *key, now()) : sh::unblock_peer(store_, *key);
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  // When the changed peer is the one in the current session, its copy in the state is refreshed
  // too. Blocking it also ends a session that has not ended, at whatever stage; lifting a block
  // ends nothing.
  if (session_ && session_->state.peer && session_->state.peer->key == *key) {
    auto& session = *session_;
    auto row = sh::find_peer(store_, *key);
    if (!row) return std::unexpected(std::move(row.error()));
    session.state.peer = *row ? std::optional(sh::peer_from_row(**row)) : std::nullopt;
    if (params.blocked && *params.blocked && session.state.stage != ShareStage::kEnded)
      end_session(session, ShareEndReason::kRefused, Where::kHere);
    broadcast(session);
  }
  return sh::list_peers(store_);
}

// Tells whether an agent id names a chat kept as the guest of a shared session, from the store
// alone and not from `session_`. An id without the prefix, with a malformed session id or with no
// stored state is a plain false; errors are left for a failed read or a state that does not parse.
Result<bool> ShareManager::shared_chat(const store::Store& store, std::string_view agent_id) {
  if (!agent_id.starts_with(kSharedChatPrefix)) return false;
  const std::string_view id = agent_id.substr(kSharedChatPrefix.size());
  if (!sh::valid_session_id(id)) return false;
  auto state = store.get_share_session_state(id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return false;
  auto identity = json::read_text<protocol::Identity>(**state);
  if (!identity) return fail(identity.error().text());
  // A stored session in which this computer was the host gives false.
  return identity->side == ShareSide::kGuest;
}

}  // namespace yw::daemon::sharing
