/*
 * Brings two computers from an invite to a started session. The guest's path parses the invite,
 * dials the host, then sends join, checks the challenge and sends reveal; the host's path takes an
 * incoming connection, reads its first frame and plays the other half. Success on either path
 * gives a HandshakeOutcome, which start_session turns into the live session. Both work on the
 * manager's one session_, which can change at any co_await, so each checks again before starting
 * that the session is still the one it began with.
 */
#include "daemon/sharing/internal/shared.hpp"


#include <variant>

#include "core/log.hpp"
#include "core/random.hpp"
#include "core/run_on.hpp"
#include "core/uuid.hpp"
#include "p2p/links.hpp"
#include "peer/relay/choice.hpp"
#include "share/frame.hpp"
#include "share/log.hpp"
#include "share/names.hpp"
#include "share/peers.hpp"
#include "share/rules.hpp"
#include "share/sas.hpp"

namespace yw::daemon::sharing {

// ---- the handshake ----

namespace {

std::string_view reject_name(protocol::ShareRejectReason reason) {
  // Indexed by the enum's value, so the names must stand in the order in which ShareRejectReason
  // declares its reasons, and a new reason needs its name here too.
  static constexpr std::string_view names[] = {"BadCode", "RateLimited", "Blocked", "Busy", "Incompatible"};
  return names[static_cast<std::size_t>(reason)];
}

std::string refused_text(protocol::ShareRejectReason reason) {
  return "shared invitation refused: " + std::string(reject_name(reason));
}

// Sends `rejected` and fails with the refusal's text, whatever the send gave.
Task<Result<void>> refuse(LinkStream& stream, protocol::ShareRejectReason reason) {
  const protocol::Wire refusal = wire::Rejected{reason};
  auto sent = co_await sh::send_frame(stream.sink, refusal);
  // A failed send returns its own error and skips the finish below.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The connection ends with this task: the refusal is finished and acknowledged first, so
  // the close cannot overtake it.
  (void)co_await sh::within(stream.send.finish(), std::chrono::milliseconds(2000));
  // A refusal that went out is still an error to the caller, so `co_return co_await refuse(...)`
  // ends an admission on every path.
  co_return fail(refused_text(reason));
}

// The host's answer after every check has passed: the key and nonce are decoded from hex and the
// name is cleaned. Code that holds one need not check its fields again.
struct Challenged {
  std::string session_id;
  sh::Bytes32 nonce{};
  std::string name;
  sh::Bytes32 session_key{};
  bool remembered = false;
};

// The guest's check of the host's answer to its join.
Result<Challenged> check_challenge(const protocol::Wire& answer, const sh::Bytes32& host_key) {
  // A refusal is a regular answer with a text of its own, so it is told apart before the answer
  // counts as unexpected.
  if (const auto* rejected = std::get_if<wire::Rejected>(&answer)) return fail(refused_text(rejected->reason));
  const auto* challenge = std::get_if<wire::Challenge>(&answer);
  if (!challenge) return fail("unexpected shared invitation answer");
  if (!sh::valid_session_id(challenge->session_id)) return fail("invalid shared session id");
  // The key is decoded before the signature is checked, because the signature is made over the
  // key's bytes. The first wrong field decides the error, so a bad id with a bad key reports the
  // id.
  auto key = sh::hex32(challenge->session_key);
  if (!key) return fail("invalid host session key");
  // Ties the host's session key, made for this handshake, to the computer key named in the invite.
  // Without it, another computer could answer with a session key of its own.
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

// Dials `address` on the sharing protocol and opens the one stream.
Task<Result<Dialed>> dial(peer::Endpoint endpoint, peer::EndpointAddress address) {
  auto connected = co_await endpoint.connect(std::move(address), std::string(kAlpn));
  if (!connected) co_return fail(connected.error().to_string());
  auto stream = co_await connected->open_bi();
  if (!stream) co_return fail("cannot open the shared stream");
  // The stream is held by a shared_ptr because its sink and source are built over its own two
  // halves: the object stays in one place while handshake and link pass it on.
  co_return Dialed{*connected, std::make_shared<LinkStream>(std::move(stream->first), std::move(stream->second))};
}

// Both sides run their handshake on the manager's strand: its time limits race with `||`.
Task<Result<protocol::ShareState>> ShareManager::join(std::string invite, bool english) {
  co_return co_await run_on(executor_, join_here(std::move(invite), english));
}

// A task of the manager's, on its strand: the router's stop does not cancel it midway, the
// manager's does.
void ShareManager::admit_connection(peer::Connection connection) {
  // The admission is passed as a parameter, so the spawned coroutine's frame owns it; a capture
  // would go away with this temporary lambda. Its result is dropped because nobody waits for it.
  tasks_.spawn([](Task<Result<void>> admission) -> Task<void> { (void)co_await std::move(admission); }(
      admit_here(std::move(connection))));
}

Task<Result<protocol::ShareState>> ShareManager::join_here(std::string invite_text, bool english) {
  // Keeps the manager alive while this coroutine is suspended, since it uses members after each
  // wait.
  auto self = shared_from_this();
  auto invite = p2p::parse_share_invite(invite_text);
  if (!invite) co_return std::unexpected(std::move(invite.error()));
  // A provisional id for the session until the host's is known. It also lets this join recognise
  // its own session after the waits; start_session then replaces it.
  const std::string local_id = uuid::v4();
  assert(running_on(executor_));
  // An ended session counts too, until it is dismissed. No co_await stands between this check and
  // the emplace, so two joins cannot both pass it.
  if (session_) co_return fail("dismiss the previous shared session first");
  session_.emplace();
  session_->state = sh::new_state(local_id, ShareSide::kGuest, ShareStage::kVerifying, computer_name_, english, now());
  // The key comes from the invite, not from anything the host says later: the certificate, the
  // stored peer and the digits all build on it.
  const sh::Bytes32 host_key = invite->address.id.bytes();
  std::optional<HandshakeOutcome> outcome;
  // From here on a failure is kept in `steps` instead of returned, so that the one cleanup at the
  // end sees it and removes the session made above.
  Result<void> steps = [&]() -> Result<void> {
    if (host_key == endpoint_.id().bytes()) return fail("cannot share a session with this computer");
    return {};
  }();
  std::optional<Dialed> dialed;
  if (steps) {
    peer::EndpointAddress address = invite->address;
    // An address without a relay gets the configured one, if there is one. This changes the copy
    // used for dialling; the invite's own address goes into the outcome as it came.
    if (!address.first_relay())
      if (auto relay = peer::relay::configured_relay_url()) address.addrs.emplace_back(*relay);
    // Two results are nested: the outer one fails when the time runs out, the inner one holds the
    // dial's own error.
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
    // The join carries a commitment to the guest's nonce, not the nonce itself. The guest is thus
    // bound to its nonce before it sees the host's, and cannot choose one afterwards to steer the
    // digits.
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
        // A remembered host counts as remembered only while check_peer_identity reports no change
        // against the stored row. With a change, the digits have to be compared again.
        auto change = sh::check_peer_identity(store_, host_text, challenged->name);
        if (!change) steps = std::unexpected(std::move(change.error()));
        else remembered = !change->has_value();
      }
    }
    if (steps) {
      // The nonce is revealed only now, after the host's own nonce has arrived in a checked
      // challenge.
      const protocol::Wire reveal = wire::Reveal{.nonce = sh::encode_hex(nonce), .remembered = remembered};
      auto sent = co_await sh::send_frame(dialed->stream->sink, reveal);
      if (!sent) steps = std::move(sent);
    }
    if (steps) {
      // The fields go by role, host and guest, not by own and other. host_join fills the same
      // roles from its side, so both computers get the same digits.
      const std::string digits = sh::sas_number(sh::SasInputs{.session_id = challenged->session_id,
                                                              .host_key = host_key,
                                                              .guest_key = endpoint_.id().bytes(),
                                                              .host_session_key = challenged->session_key,
                                                              .guest_session_key = own_session,
                                                              .host_nonce = challenged->nonce,
                                                              .guest_nonce = nonce});
      // Filled exactly when `steps` still holds, which the dereference before start_session relies
      // on. The digits can be skipped only if both sides remember each other: one true and one
      // false gives false.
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
  assert(running_on(executor_));
  // During the waits the session may have been dismissed, ended or replaced by another. The
  // provisional id, the stage and the missing link together show that it is still this join's.
  const bool ours = session_ && session_->state.session_id == local_id && session_->state.stage == ShareStage::kVerifying &&
                    !session_->link;
  if (!ours) {
    // The session is no longer this join's, so session_ is left alone and just the connection
    // dialled here is closed.
    if (dialed) dialed->connection.close(0, "bye");
    co_return fail("shared invitation was cancelled");
  }
  if (steps) steps = start_session(*session_, std::move(*outcome));
  if (!steps) {
    if (dialed) dialed->connection.close(0, "bye");
    // A failed join leaves no session, so the user can try again without dismissing anything. On
    // the guest's side start_session attaches the link as its last step, so a failure leaves no
    // link behind here.
    session_.reset();
    co_return std::unexpected(std::move(steps.error()));
  }
  broadcast(*session_);
  co_return session_->state;
}

// What the host settled when it accepted the code. It is a copy, because session_ may be gone or
// another one after the next wait.
struct ShareManager::Admission {
  std::string session_id;
  bool remembered = false;
};

Task<Result<void>> ShareManager::admit_here(peer::Connection connection) {
  auto self = shared_from_this();
  assert(running_on(executor_));
  // The check comes before the count goes up, so a connection turned away here has no permit to
  // give back.
  if (handshakes_ >= kHandshakePermits) co_return fail("too many shared session handshakes");
  ++handshakes_;
  // Given back on the strand: the frame ends there, however the admission ends.
  struct Permit {
    std::size_t& count;
    ~Permit() { --count; }
  } permit{handshakes_};
  // The outer result is the time limit, the inner one the connection's own; each gets its own
  // text.
  auto accepted = co_await sh::within(connection.accept_bi(), times_.accept_stream);
  if (!accepted) co_return fail("no shared stream in time");
  if (!*accepted) co_return fail("the connection ended before its stream");
  auto stream = std::make_shared<LinkStream>(std::move((*accepted)->first), std::move((*accepted)->second));
  auto first = co_await sh::first_frame(stream->source, times_.first_frame);
  Result<void> outcome;
  // The first frame decides the path: join starts a session, resume goes on with one, and any
  // other message is refused as Incompatible.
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
  // The guest's key is the one the connection reports, not a field of the message; the certificate
  // below is checked against it.
  const sh::Bytes32 guest_key = connection.remote_id().bytes();
  // The version is checked before the other fields, since another version may fill them
  // differently.
  if (join.protocol != 1) co_return co_await refuse(*stream, ShareRejectReason::kIncompatible);
  auto guest_session = sh::hex32(join.session_key);
  // The commitment is only checked for its form here; whether the nonce opens it is known after
  // the reveal.
  if (!guest_session || !sh::verify_session_key(guest_key, *guest_session, join.session_sig) ||
      !sh::hex32(join.commit))
    co_return co_await refuse(*stream, ShareRejectReason::kIncompatible);
  const std::string claimed = sh::clean_text(join.name, sh::kComputerNameChars);

  // Admission.
  std::variant<Admission, ShareRejectReason> admitted = ShareRejectReason::kBusy;
  // Runs without a wait, so the stored row, the stage and the code are judged against one state of
  // the session. `admitted` starts as Busy, so a plain return, as after a store error or outside
  // the inviting stage, answers Busy.
  [&] {
    if (guest_key == endpoint_.id().bytes()) {
      admitted = ShareRejectReason::kIncompatible;
      return;
    }
    const std::string guest_text = sh::encode_hex(guest_key);
    auto row = store_.get_share_peer(guest_text);
    if (!row) return;
    // A blocked computer is turned away before its code is looked at, so it does not use up the
    // invite's attempts or learn whether the code was right.
    if (*row && (*row)->blocked) {
      admitted = ShareRejectReason::kBlocked;
      return;
    }
    auto change = sh::check_peer_identity(store_, guest_text, claimed);
    if (!change) return;
    assert(running_on(executor_));
    if (!session_ || session_->state.stage != ShareStage::kInviting) return;
    if (!session_->pending_invite) {
      admitted = ShareRejectReason::kBadCode;
      return;
    }
    // The check keeps count: after five wrong codes, each answered with BadCode, even the right
    // one gets RateLimited while the lock lasts.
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
    // The host can send its nonce openly, because the guest is already bound to its own by the
    // commitment in the join.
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
      // The reveal must come in time, be the right message, hold a nonce that decodes and open the
      // commitment, in that order. Only then is the guest's `remembered` taken over.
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
      // The host does not dial the guest, so it has no address to hand over; start_session then
      // leaves the session's host_addr as it is.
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
  assert(running_on(executor_));
  // Two guests with the right code can both get this far. The first one's start_session moves the
  // stage on from inviting, so the second stops here without touching the session.
  if (!session_ || session_->state.session_id != admission.session_id ||
      session_->state.stage != ShareStage::kInviting)
    co_return fail("shared invitation was cancelled");
  if (steps) steps = start_session(*session_, std::move(*outcome));
  // Once the code was accepted, a failed step ends the session instead of going back to inviting.
  // finish also takes down the link, which start_session may have attached before its offer
  // failed.
  if (!steps) finish(*session_, ShareEndReason::kInviteClosed, std::nullopt);
  broadcast(*session_);
  co_return steps;
}

}  // namespace yw::daemon::sharing
