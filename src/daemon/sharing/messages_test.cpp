// The messages an established link takes: a viewing session refuses the rest.
#include "daemon/sharing/test_support.hpp"
#include "json/record.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::sharing {
namespace {

// A guest of the test's own joins, then sends a prompt on the link. The session only lets the
// guest watch: the host takes no prompt, ends the session refused and says only that.
TEST_F(ShareManagerTest, APromptFromTheGuestEndsTheSessionRefused) {
  yw::testing::CapturedLog log(kShareLogFilter);
  const auto invited = invite(*host_);
  auto parsed = p2p::parse_share_invite(invited.invite->uri);
  ASSERT_TRUE(parsed);
  const peer::SecretKey& computer = guest_->endpoint->secret_key();
  const std::string code = parsed->code;
  auto answer = run(raw_guest(*guest_->endpoint, parsed->address,
                              [&computer, &code](p2p::PeerSink& sink, p2p::PeerSource& source) -> Task<std::string> {
    namespace sh = yw::share;
    const auto session = peer::SecretKey::generate();
    const sh::Bytes32 key = session.public_key().bytes();
    sh::Bytes32 nonce{};
    nonce.fill(3);
    const protocol::Wire join = protocol::wire::Join{.protocol = 1,
                                                     .code = code,
                                                     .name = "Laptop",
                                                     .commit = sh::commitment(nonce),
                                                     .session_key = sh::encode_hex(key),
                                                     .session_sig = sh::sign_session_key(computer, key)};
    auto sent = co_await sh::send_frame(sink, join);
    if (!sent) co_return "join not sent";
    auto challenge = co_await sh::first_frame(source);
    if (!challenge || !std::holds_alternative<protocol::wire::Challenge>(*challenge)) co_return "no challenge";
    const protocol::Wire reveal = protocol::wire::Reveal{.nonce = sh::encode_hex(nonce)};
    sent = co_await sh::send_frame(sink, reveal);
    if (!sent) co_return "reveal not sent";
    const protocol::Wire prompt = protocol::wire::Prompt{.id = "p-1", .text = "delete the branch"};
    sent = co_await sh::send_frame(sink, prompt);
    if (!sent) co_return "prompt not sent";
    auto next = co_await sh::read_frame(source, sh::kHandshakeLimit);
    if (!next || !*next) co_return "closed";
    if (const auto* abort = std::get_if<protocol::wire::Abort>(&**next))
      co_return "abort " + std::string(json::text_of(abort->reason));
    co_return std::string(protocol::wire_word(**next));
  }));
  EXPECT_EQ(answer, "abort refused");
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kEnded; }));
  EXPECT_EQ(state(*host_)->ended, ShareEndReason::kRefused);
  EXPECT_FALSE(state(*host_)->ended_by);
  EXPECT_EQ(log.count("shared session frame refused: unexpected frame for this shared session stage"), 1u) << log.text();
}

}  // namespace
}  // namespace yw::daemon::sharing

namespace yw::daemon::sharing {

struct ManagerProbe {
  static Result<void> file_entry(ShareManager& manager, ShareSession& session, const protocol::SharedEntry& entry) {
    return manager.file_entry(session, entry);
  }
};

namespace {

void refuse_chat_items(store::Store& store, bool on) {
  store::testing::sql(store, on ? "CREATE TRIGGER refuse_chat BEFORE INSERT ON timeline_items BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                                : "DROP TRIGGER refuse_chat");
}

// The guest's chat marks an entry taken only once it is stored, so a resume asks again for
// one whose store failed.
TEST_F(ShareManagerTest, AnEntryIsMarkedTakenOnlyOnceStored) {
  ShareSession session;
  session.state.agent_id = "share-s1";
  session.state.ends_at = guest_->store->now() + 60'000;
  session.last_entry_taken = "e1";
  const protocol::SharedEntry entry{.id = "e2", .at = 1, .kind = protocol::SharedPerson{"hello"}};
  refuse_chat_items(*guest_->store, true);
  EXPECT_FALSE(ManagerProbe::file_entry(*guest_->manager, session, entry));
  EXPECT_EQ(session.last_entry_taken, "e1");
  refuse_chat_items(*guest_->store, false);
  EXPECT_TRUE(ManagerProbe::file_entry(*guest_->manager, session, entry));
  EXPECT_EQ(session.last_entry_taken, "e2");
  EXPECT_EQ(chat("share-s1").size(), 1u);
}

// A guest that cannot keep what the host relays ends the session refused, and the host hears
// it and ends with the same reason instead of waiting for a link that will not come back.
TEST_F(ShareManagerTest, WhenTheGuestRefusesBothSidesEndRefused) {
  open_session();
  refuse_chat_items(*guest_->store, true);
  host_item("u1", protocol::item::UserMessage{.text = "hello"});
  ASSERT_TRUE(until([&] { return stage(*guest_) == ShareStage::kEnded; }));
  EXPECT_EQ(state(*guest_)->ended, ShareEndReason::kRefused);
  expect_ended_from_there(*host_, ShareEndReason::kRefused);
}

}  // namespace
}  // namespace yw::daemon::sharing
