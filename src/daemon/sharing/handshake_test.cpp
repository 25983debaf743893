// The handshake on both sides: the invite's code and its lock, the protocol version, and the
// guest's check of each field of the host's challenge.
#include "daemon/sharing/test_support.hpp"

namespace yw::daemon::sharing {
namespace {

// Covers the invite's count of wrong codes from the guest's side, and shows that the lock turns
// guests away without ending the invite.
TEST_F(ShareManagerTest, WrongCodesAreRefusedThenTheInviteIsLocked) {
  const auto invited = invite(*host_);
  auto parsed = p2p::parse_share_invite(invited.invite->uri);
  ASSERT_TRUE(parsed);
  // Same name and address with another code, so the code is the one thing the host can object to.
  const std::string wrong = p2p::share_invite_uri("ZZZZZZZZ", parsed->name, parsed->address);
  // The fifth wrong code still gets BadCode; the lock shows from the sixth try on.
  for (int i = 0; i < 5; ++i) {
    auto refused = join(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "shared invitation refused: BadCode") << i;
    EXPECT_FALSE(state(*guest_));  // a failed join leaves no session
  }
  // Locked now: even the right code is turned away for the moment.
  auto locked = join(invited.invite->uri);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "shared invitation refused: RateLimited");
  // The host keeps inviting, so the refusals did not cost it the session.
  EXPECT_EQ(stage(*host_), ShareStage::kInviting);
}

// A joining computer speaking another protocol version, through the raw wire.
TEST_F(ShareManagerTest, ASecondProtocolVersionIsIncompatibleAndTheInviteStaysUsable) {
  const auto invited = invite(*host_);
  auto parsed = p2p::parse_share_invite(invited.invite->uri);
  ASSERT_TRUE(parsed);
  // Uses the guest's real endpoint but writes the frames by hand, since the manager's own join
  // always sends version 1.
  auto answer = run(raw_guest(*guest_->endpoint, parsed->address,
                              [](p2p::PeerSink& sink, p2p::PeerSource& source) -> Task<std::string> {
    const protocol::Wire join = protocol::wire::Join{.protocol = 2, .code = "ABCDEFGH"};
    auto sent = co_await yw::share::send_frame(sink, join);
    if (!sent) co_return "not sent";
    auto got = co_await yw::share::read_frame(source, yw::share::kHandshakeLimit);
    // Covers both a failed read and a stream that ended without a frame.
    if (!got || !*got) co_return "no answer";
    std::string word(protocol::wire_word(**got));
    const auto* rejected = std::get_if<protocol::wire::Rejected>(&**got);
    if (rejected && rejected->reason == protocol::ShareRejectReason::kIncompatible) word += " incompatible";
    co_return word;
  }));
  EXPECT_EQ(answer, "rejected incompatible");
  // The same invite now takes a regular join: the version is refused before the code is checked,
  // so the earlier attempt changed nothing.
  auto joined = join(invited.invite->uri);
  EXPECT_TRUE(joined) << joined.error().message();
}

// The guest checks the host's answer field by field, in order; each wrong one is refused with
// its own text and leaves no session behind.
TEST_F(ShareManagerTest, TheGuestRefusesEachWrongFieldOfTheChallenge) {
  auto host = std::make_shared<ScriptedHost>();
  const std::string uri = scripted_invite(host);
  // The invite names this endpoint's key, so a certificate must be signed with it to pass.
  const peer::SecretKey& computer = scripted_endpoint_->secret_key();
  const auto session = peer::SecretKey::generate();
  const yw::share::Bytes32 session_key = session.public_key().bytes();
  yw::share::Bytes32 nonce{};
  // A fixed nonce is enough here, as the guest only checks that the host's nonce decodes.
  nonce.fill(7);
  // A challenge that passes every check. Each case spoils a copy of it, so an error comes from
  // what the case changed.
  const protocol::wire::Challenge whole{.session_id = "s-1",
                                        .nonce = yw::share::encode_hex(nonce),
                                        .name = "Desk",
                                        .session_key = yw::share::encode_hex(session_key),
                                        .session_sig = yw::share::sign_session_key(computer, session_key)};
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const auto other = peer::SecretKey::generate();
  using C = protocol::wire::Challenge;
  // `change` takes its challenge by value and returns any wire message, so a case can edit the
  // fields or answer with something else entirely.
  struct Case {
    const char* what;
    std::function<protocol::Wire(C)> change;
    std::string error;  // empty: the guest goes on to verifying
  };
  // The ids of 64 and 65 characters stand on either side of the length limit. A key or nonce cut
  // to 62 hex digits is 31 bytes, one short of 32. The cases with two wrong fields fix the order
  // of the checks: a bad id with a bad key must report the id, a bad certificate with a bad nonce
  // the certificate.
  const Case cases[] = {
      {"a whole challenge", [](C c) { return c; }, ""},
      {"keys and nonce in upper-case hex", [&](C c) { c.session_key = upper(c.session_key); c.nonce = upper(c.nonce); return c; }, ""},
      {"an id of 64 characters", [](C c) { c.session_id = std::string(64, 'a'); return c; }, ""},
      {"a refusal", [](C) { return protocol::wire::Rejected{protocol::ShareRejectReason::kBusy}; }, "shared invitation refused: Busy"},
      {"another message", [](C) { return protocol::wire::Pong{.n = 1}; }, "unexpected shared invitation answer"},
      {"an empty id", [](C c) { c.session_id.clear(); return c; }, "invalid shared session id"},
      {"an id of 65 characters", [](C c) { c.session_id = std::string(65, 'a'); return c; }, "invalid shared session id"},
      {"an id with a dot", [](C c) { c.session_id = "s.1"; return c; }, "invalid shared session id"},
      {"a bad id and a bad key", [](C c) { c.session_id = "s.1"; c.session_key = "00"; return c; }, "invalid shared session id"},
      {"a short session key", [](C c) { c.session_key.resize(62); return c; }, "invalid host session key"},
      {"a session key not in hex", [](C c) { c.session_key.replace(0, 2, "zz"); return c; }, "invalid host session key"},
      {"a certificate made by another computer",
       [&](C c) { c.session_sig = yw::share::sign_session_key(other, session_key); return c; }, "invalid host session certificate"},
      {"a certificate of another session key",
       [&](C c) { c.session_sig = yw::share::sign_session_key(computer, other.public_key().bytes()); return c; },
       "invalid host session certificate"},
      {"a bad certificate and a bad nonce", [](C c) { c.session_sig = "00"; c.nonce = "00"; return c; },
       "invalid host session certificate"},
      {"a short nonce", [](C c) { c.nonce.resize(62); return c; }, "invalid host nonce"},
      {"a nonce of odd length", [](C c) { c.nonce += "0"; return c; }, "invalid host nonce"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each joined session is stored under its id: every case has one of its own.
    C fresh = whole;
    // Counts from s-1 upwards. Cases that set an id of their own overwrite this one, and just one
    // of those, the id of 64 characters, gets as far as being stored.
    fresh.session_id = "s-" + std::to_string(++n);
    // `c` is captured by reference and `fresh` by copy; both hold for the join below, which
    // finishes within this round.
    host->answer = [&c, fresh] { return c.change(fresh); };
    auto joined = join(uri);
    if (c.error.empty()) {
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(joined->stage, ShareStage::kVerifying);
      EXPECT_EQ(joined->peer->claimed_name, "Desk");
      // A joined session must be ended and dismissed, or the next case's join would fail with the
      // request to dismiss the previous one.
      ASSERT_TRUE(run(guest_->manager->end_now()));
      ASSERT_TRUE(run(guest_->manager->dismiss()));
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().message(), c.error);
      // A refused challenge leaves nothing to dismiss, so the next case can join at once.
      EXPECT_FALSE(state(*guest_));
    }
  }
}

}  // namespace
}  // namespace yw::daemon::sharing
