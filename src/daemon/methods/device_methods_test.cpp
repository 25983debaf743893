// The device methods over a phone's link: the phone's session runs the panel's road with the
// service's own client and device methods on it, which act on the link.
#include "daemon/methods/device_methods.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "daemon/methods/basic_methods.hpp"
#include "daemon/phone/test_support.hpp"
#include "daemon/session/session.hpp"
#include "daemon/state.hpp"
#include "json/value.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::phone {
namespace {

// Puts the client and device methods on a phone's session, backed by the same store, hub, pairing
// and link that the tests handle directly.
class PhoneLinkMethods : public PhoneLinkTest {
 protected:
  void add_methods(session::Handlers& handlers) override {
    methods::add_client_methods(handlers);
    methods::add_device_methods(handlers, link_);
  }
  // The app state shares the fixture's hub, so an event published on hub_ by a test reaches the
  // phone's session. The pairing and the link are set on it because the pairing handlers and
  // broadcast_devices read them from there.
  std::shared_ptr<const session::Sessions> make_sessions(std::shared_ptr<const session::Road> road) override {
    auto daemon = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = *store_, .hub = *hub_});
    auto app = std::make_shared<AppState>(AppState{.host_name = "box", .daemon = daemon, .started_at = 1, .auth = nullptr});
    app->pairing = pairing_;
    app->phone_link = link_;
    return std::make_shared<const session::ServiceSessions>(std::move(app), std::move(road));
  }
};

TEST_F(PhoneLinkMethods, APairedPhoneRunsThePanelsSessionUnderItsRole) {
  start();
  TestPhone& p = phone();
  // Pairs the phone directly under the view role, without the exchange of offer and confirmation
  // that the next test goes through.
  pair(p.device_id(), "view");
  ASSERT_TRUE(run(p.connect_and_prove(computer()))) << "accepted and proven";
  // The hello event must be the very first text, before the phone has asked for anything.
  auto first = run(p.next_text());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->starts_with(R"({"kind":"event","event":{"type":"hello")")) << **first;
  EXPECT_TRUE(link_->online(p.device_id()));

  ASSERT_TRUE(run(p.send_text(R"({"id":1,"method":"server.info","params":{}})")));
  auto info = run(p.read_until(R"("id":1)"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->starts_with(R"({"kind":"response","id":1,"result":{)")) << *info;
  EXPECT_NE(info->find(R"("hostname":"box")"), std::string::npos) << *info;

  // A view phone may not revoke another device; the method's own gate answers.
  ASSERT_TRUE(run(p.send_text(R"({"id":2,"method":"devices.revoke","params":{"id":"other"}})")));
  // No device called "other" was paired here, yet the answer speaks of the role: the gate comes
  // before the device is looked up.
  auto refused = run(p.read_until(R"("id":2)"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("device role does not allow this action"), std::string::npos) << *refused;

  // Timeline traffic only after the subscription; unscoped events regardless.
  auto delta = [] { return protocol::Event(protocol::Event::TextDelta{.agent_id = "a1", .item_id = "i", .seq = 1, .offset = 0, .delta = "x"}); };
  // Published before any subscription, and ahead of job_removed. If the delta were let through it
  // would be read first, so finding job_removed next proves it was dropped and not merely late.
  hub_->publish("a1", delta());
  hub_->publish(protocol::Event(protocol::Event::JobRemoved{.job_id = "j1"}));
  auto next = run(p.next_text());
  ASSERT_TRUE(next && *next);
  EXPECT_NE((*next)->find(R"("type":"job_removed")"), std::string::npos) << **next;
  ASSERT_TRUE(run(p.send_text(R"({"id":3,"method":"timeline.subscribe","params":{"agent_id":"a1"}})")));
  // The reply has to be read before the next publish; an event sent earlier could find the
  // subscription not yet in place.
  ASSERT_TRUE(run(p.read_until(R"("id":3)")));
  hub_->publish("a1", delta());
  auto streamed = run(p.next_text());
  ASSERT_TRUE(streamed && *streamed);
  EXPECT_NE((*streamed)->find(R"("type":"text_delta","agent_id":"a1")"), std::string::npos) << **streamed;
}

// A phone pairs over the link: the pending reply with the number, the owner's answer, the
// stored device; a downgrade then ends its connection and a return to full does not.
TEST_F(PhoneLinkMethods, APhonePairsWithTheOwnersConfirmationAndLosesItsLinkOnADowngrade) {
  start({}, p2p::ProofLimiter::kPermitsPerPool, /*with_pairing=*/true);
  auto offer = run(pairing_->offer(true, false));
  ASSERT_TRUE(offer) << offer.error().full();
  auto link = fakes::read_pairing_link(offer->uri);
  ASSERT_TRUE(link) << link.error().full();
  // The link a phone scans must name this very endpoint, or the phone would dial another computer.
  EXPECT_EQ(link->computer.id, link_->endpoint().id());

  // The owner refuses one phone: it reads the rejection and its connection ends.
  TestPhone& refused = phone();
  auto pending = run(refused.pair(computer(), {.code = link->code}));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Pending>(*pending)) << json::to_text(*pending);
  // The answer goes by the id of the pending request, which exists only once the phone has been
  // told Pending.
  ASSERT_TRUE(pairing_->answer(pairing_->pending()->id, false));
  auto verdict = run(refused.next_reply());
  ASSERT_TRUE(verdict);
  // The code sent was the right one, yet the owner's refusal also reads as bad_code, so the phone
  // can't tell from the reason that its code was good.
  EXPECT_EQ(json::to_text(*verdict), R"({"type":"rejected","reason":"bad_code"})");
  EXPECT_EQ(close_text(run(refused.closed())), "1 hello rejected");

  // A fresh offer for the second phone; its code is taken from the offer itself this time, not
  // read out of the link.
  offer = run(pairing_->offer(true, false));
  ASSERT_TRUE(offer);
  TestPhone& p = phone();
  pending = run(p.pair(computer(), {.code = offer->code, .device_name = "Pixel"}));
  ASSERT_TRUE(pending);
  const auto* shown = std::get_if<protocol::hello::Pending>(&*pending);
  ASSERT_TRUE(shown);
  // Checked first because the next lines dereference the pending request.
  ASSERT_TRUE(pairing_->pending());
  EXPECT_EQ(shown->number, pairing_->pending()->number) << "both screens show the same number";
  ASSERT_TRUE(pairing_->answer(pairing_->pending()->id, true));
  auto accepted = run(p.next_reply());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(std::holds_alternative<protocol::hello::Accepted>(*accepted)) << json::to_text(*accepted);
  // Acceptance alone does not open the session: the phone must still prove itself, and only then
  // is hello read and the device online.
  ASSERT_TRUE(run(p.prove()));
  ASSERT_TRUE(run(p.read_until(R"("type":"hello")")));
  EXPECT_TRUE(link_->online(p.device_id()));
  auto devices = link_->list_devices();
  ASSERT_TRUE(devices);
  // One device and not two: the refused phone left no entry.
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "Pixel");
  EXPECT_TRUE((*devices)[0].online);
  EXPECT_EQ(pairing_->pending(), std::nullopt);

  // The panel's role changes through the method table: full keeps the link, view ends it.
  TestPhone& panel_side = p;
  // Role names are matched by case: "View" fails while the parameters are read, so the stored role
  // is untouched and the link stays up.
  ASSERT_TRUE(run(panel_side.send_text(R"({"id":1,"method":"devices.set_role","params":{"id":")" + p.device_id() +
                                       R"(","role":"View"}})")));
  auto bad_role = run(p.read_until(R"("id":1)"));
  ASSERT_TRUE(bad_role);
  EXPECT_NE(bad_role->find("unknown variant `View`, expected one of `full`, `approve`, `view`"), std::string::npos) << *bad_role;
  ASSERT_TRUE(run(p.send_text(R"({"id":2,"method":"devices.set_role","params":{"id":")" + p.device_id() + R"(","role":"full"}})")));
  // Waits for "result" along with the id, so an error reply to this request would not pass for
  // success.
  ASSERT_TRUE(run(p.read_until(R"("id":2,"result")")));
  EXPECT_TRUE(link_->online(p.device_id()));
  ASSERT_TRUE(run(p.send_text(R"({"id":3,"method":"devices.set_role","params":{"id":"nobody","role":"view"}})")));
  auto unknown = run(p.read_until(R"("id":3)"));
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->find("device is not paired"), std::string::npos) << *unknown;
  // No reply is awaited here: the handler closes the connection the request came over, so the test
  // reads the reason for the close instead.
  ASSERT_TRUE(run(p.send_text(R"({"id":4,"method":"devices.set_role","params":{"id":")" + p.device_id() + R"(","role":"view"}})")));
  EXPECT_EQ(close_text(run(p.closed())), "1 device access changed");
  EXPECT_EQ(security_actions(p.device_id()), "") << "no refusal on the pairing path";
}

}  // namespace
}  // namespace yw::daemon::phone
