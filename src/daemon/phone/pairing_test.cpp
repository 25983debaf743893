// The pairing's rules on a real store with a clock of the test's own: the offer and its
// renewal, the judged codes with their limits, the owner's answers, the stored device, the
// wait for the owner over a wire of the test's own, and the device list's flags.
#include "daemon/phone/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/phone/link.hpp"
#include "daemon/test_support.hpp"
#include "json/record.hpp"
#include "p2p/links.hpp"
#include "peer/endpoint.hpp"
#include "phone.hpp"
#include "store/device_link.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::phone {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::HelloRejectReason;
using store::testing::integer;
using store::testing::sql;

// Far above 0, so an offer that was never opened, with its expiry of 0, counts as expired.
constexpr std::int64_t kStart = 1'800'000'000'000;

// Zeros with the decimal number at the end, 64 characters in all: phone_id(12) is 62 zeros and
// "12". Different numbers give different keys.
std::string phone_id(int n) {
  std::string id(64, '0');
  const std::string tail = std::to_string(n);
  id.replace(64 - tail.size(), tail.size(), tail);
  return id;
}

// Holds a real store, a clock that moves only when a test changes now_, and a Pairing whose hooks
// record what they were given. Most tests call judge, answer, clear and finish directly, so no
// connection is needed.
class PairingTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so dir_ must stand before store_
  // for its path to exist here.
  PairingTest() : store_(*store::Store::open(dir_.db())) {
    // The bytes run 1, 4, 7 up to 94, all different, so a swapped or shortened id would change the
    // confirmation number.
    for (std::size_t i = 0; i < computer_.size(); ++i) computer_[i] = static_cast<std::uint8_t>(i * 3 + 1);
    pairing_ = std::make_shared<Pairing>(PairingOptions{
        .store = store_,
        .computer_id = computer_,
        .computer_name = "Desk",
        .address = [this](std::chrono::milliseconds) -> Task<peer::EndpointAddress> { co_return address_; },
        .clock = [this] { return now_; }});
    // The hooks only append, so a test can check how often they ran and in which order.
    pairing_->set_announce([this](std::optional<protocol::PendingDevice> pending) { announced_.push_back(pending); });
    pairing_->set_on_waiting([this](const protocol::PendingDevice& device) { notified_.push_back(device.id); });
  }

  // Runs the coroutine to its end on io_ within ten seconds. A failure is reported and an empty
  // offer returned, so the calling test goes on.
  protocol::PairingOfferInfo offer(bool refresh, bool setup = false) {
    auto got = daemon::testing::run_within(io_, 10s, pairing_->offer(refresh, setup));
    EXPECT_TRUE(got && *got) << (got && !*got ? got->error().full() : "");
    return got && *got ? **got : protocol::PairingOfferInfo{};
  }
  // The code of a freshly opened offer, as the link carries it.
  std::string open() { return p2p::normalize_code(offer(true).code); }

  Pairing::Judged judge(int phone, std::string_view code, bool confirm = false) {
    // The name carries a control character to show that it is cleaned away. The space after \x01
    // ends the escape; a hex digit there would be read as part of it.
    return pairing_->judge(PairRequest{phone_id(phone), std::string(code), "Pixel\x01 9", "android", confirm});
  }
  // Empty for a waiting phone and also for a store failure; waiting() tells the two apart.
  static std::optional<HelloRejectReason> reason(const Pairing::Judged& judged) {
    if (auto* r = std::get_if<HelloRejectReason>(&judged)) return *r;
    return std::nullopt;
  }
  // Returns a shared pointer of its own, so the entry can still be read after clear() has dropped
  // it from the pairing.
  static std::shared_ptr<Pairing::Waiting> waiting(const Pairing::Judged& judged) {
    auto* w = std::get_if<std::shared_ptr<Pairing::Waiting>>(&judged);
    return w ? *w : nullptr;
  }

  // Declared first and so destroyed last, after the store that has its database inside.
  store::testing::TempDir dir_;
  store::Store store_;
  asio::io_context io_;
  std::array<std::uint8_t, 32> computer_{};
  peer::EndpointAddress address_{peer::SecretKey::generate().public_key(), {}};
  std::int64_t now_ = kStart;
  std::shared_ptr<Pairing> pairing_;
  std::vector<std::optional<protocol::PendingDevice>> announced_;
  std::vector<std::string> notified_;
};

TEST_F(PairingTest, TheOfferOpensOnlyWhenRenewedOrForASetupWithoutDevices) {
  // Closed at start-up, and a plain read does not open it.
  auto closed = offer(false);
  // Nothing but the computer's name is filled in, because a closed offer returns before code,
  // address or picture are made.
  EXPECT_EQ(json::to_text(closed), R"({"uri":"","code":"","expires_at":0,"qr_svg":"","computer_name":"Desk","closed":true})");

  auto opened = offer(false, /*setup=*/true);
  ASSERT_FALSE(opened.closed);
  EXPECT_EQ(opened.expires_at, kStart + 300'000);
  // Eight code characters and the dash that splits them four and four for display.
  ASSERT_EQ(opened.code.size(), 9u);
  EXPECT_EQ(opened.code[4], '-');
  const std::string code = p2p::normalize_code(opened.code);
  // The link carries the code without the dash.
  EXPECT_EQ(opened.uri, p2p::pairing_uri(code, "Desk", address_));
  EXPECT_TRUE(opened.qr_svg.starts_with("<?xml")) << opened.qr_svg.substr(0, 40);
  EXPECT_EQ(offer(false).code, opened.code) << "a read keeps the code";

  // Once a device is paired, an expired offer stays closed for the setup card; refresh renews.
  sql(store_, "INSERT INTO devices(id, name, platform, paired_at) VALUES('" + phone_id(9) + "', 'p', 'ios', 1)");
  // The clock now equals expires_at exactly, and that already counts as expired.
  now_ += 300'000;
  EXPECT_TRUE(offer(false, true).closed);
  // A refresh does not look at the paired devices, unlike the setup call just before.
  auto renewed = offer(true);
  EXPECT_FALSE(renewed.closed);
  EXPECT_NE(p2p::normalize_code(renewed.code), code);
  EXPECT_EQ(renewed.expires_at, now_ + 300'000);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM pending_devices"), 0) << "a renewal writes nothing";
  EXPECT_TRUE(announced_.empty()) << "and announces nothing";
}

TEST_F(PairingTest, AWaitingPhoneClosesTheOfferAndIsShownInsteadOfANewCode) {
  const std::string code = open();
  auto judged = judge(1, code);
  ASSERT_TRUE(waiting(judged));
  // A refresh is tried too, since it is the call that would otherwise replace the code.
  for (bool refresh : {false, true}) {
    auto shown = offer(refresh);
    EXPECT_TRUE(shown.closed);
    ASSERT_TRUE(shown.pending);
    EXPECT_EQ(*shown.pending, waiting(judged)->device);
  }
  // Every other hello gets bad_code and is not counted, whatever it carries.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(reason(judge(2, i % 2 ? code : "WRONGONE")), HelloRejectReason::kBadCode);
  // Only clear() ends the waiting state; until then open() could not give a code.
  pairing_->clear(waiting(judged)->device.id);
  // renew_code never repeats the code it replaces, so a different one shows that the old code was
  // still in place.
  const std::string next = open();
  EXPECT_NE(next, code) << "the code was not renewed while the phone waited";
  // Six refusals came before. Had each been counted, phone 2 would have passed its limit of five
  // and be rate limited now.
  EXPECT_TRUE(waiting(judge(2, next))) << "phone 2 was never counted";
}

TEST_F(PairingTest, CodesAreJudgedWithTheirLimits) {
  // One hello of a case: the clock moves by `advance`, `code` is turned into what the phone types,
  // and the verdict is compared.
  struct Step {
    int phone;
    // "$7" stands for the first seven characters of the code, "$renew" opens a new offer and types
    // its code. Other text is typed as it is.
    std::string code;  // "$" stands for the offer's code, "$lower" for it in lower case with a space
    std::int64_t advance;
    std::optional<HelloRejectReason> expected;  // none: the phone waits
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the second case the offer is renewed before the sixth try, so the refusal comes from the
  // phone's own count. In the third, five phones have one failure each, so phone 6 meets a closed
  // offer and no rate limit. In the fourth, the failures last until kStart + 30'000: 29'999 ms
  // later the phone is still blocked, one more millisecond drops its entry, and the offer renewed
  // a step earlier admits it.
  const std::vector<Case> cases = {
      {"lower case with a space between the groups matches", {{1, "$lower", 0, std::nullopt}}},
      {"seven characters are a wrong code, and counted",
       {{1, "$7", 0, HelloRejectReason::kBadCode}, {1, "$7", 0, HelloRejectReason::kBadCode},
        {1, "$7", 0, HelloRejectReason::kBadCode}, {1, "$7", 0, HelloRejectReason::kBadCode},
        {1, "$7", 0, HelloRejectReason::kBadCode}, {1, "$renew", 0, HelloRejectReason::kRateLimited}}},
      {"the fifth wrong code of an offer closes it, from five phones",
       {{1, "X", 0, HelloRejectReason::kBadCode}, {2, "X", 0, HelloRejectReason::kBadCode},
        {3, "X", 0, HelloRejectReason::kBadCode}, {4, "X", 0, HelloRejectReason::kBadCode},
        {5, "X", 0, HelloRejectReason::kBadCode}, {6, "$", 0, HelloRejectReason::kBadCode}}},
      {"a blocked phone is judged again 30 s after its last failure",
       {{1, "X", 0, HelloRejectReason::kBadCode}, {1, "X", 0, HelloRejectReason::kBadCode},
        {1, "X", 0, HelloRejectReason::kBadCode}, {1, "X", 0, HelloRejectReason::kBadCode},
        {1, "X", 0, HelloRejectReason::kBadCode}, {1, "$renew", 29'999, HelloRejectReason::kRateLimited},
        {1, "$", 1, std::nullopt}}},
      {"an expired offer refuses the right code without counting it",
       {{1, "$", 300'000, HelloRejectReason::kBadCode}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = kStart;
    // Counts, code and waiting phone live in the Pairing, so a new one keeps the cases apart. The
    // store is shared, and this Pairing has no hooks.
    pairing_ = std::make_shared<Pairing>(PairingOptions{.store = store_,
                                                        .computer_id = computer_,
                                                        .computer_name = "Desk",
                                                        .address = [this](std::chrono::milliseconds) -> Task<peer::EndpointAddress> {
                                                          co_return address_;
                                                        },
                                                        .clock = [this] { return now_; }});
    std::string code = open();
    for (const Step& step : c.steps) {
      // Time moves before the code is chosen, so "$renew" opens its offer at the new time.
      now_ += step.advance;
      std::string typed = step.code;
      if (typed == "$renew") {
        // Kept in `code`, so that a later "$" means the renewed offer.
        code = open();
        typed = code;
      } else if (typed == "$") {
        typed = code;
      } else if (typed == "$7") {
        typed = code.substr(0, 7);
      } else if (typed == "$lower") {
        // "ABCDEFGH" becomes "abcd efgh", which normalize_code must turn back.
        typed = code.substr(0, 4) + " " + code.substr(4);
        for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
      }
      auto judged = judge(step.phone, typed);
      EXPECT_EQ(reason(judged), step.expected) << "phone " << step.phone << " typed " << typed;
    }
  }
}

// Keys that are never seen again can block everyone for the failure window, and no longer:
// while blocked nothing is counted, so a flood cannot stretch the block.
TEST_F(PairingTest, AFloodOfFreshKeysBlocksPairingNoLongerThanTheFailureWindow) {
  // Each wrong try takes a new key, so no phone gets near its own limit of five and only the sum
  // over all phones can block. Starting at 100 keeps phone 1 unused.
  int next = 100;
  for (int round = 0; round < 7; ++round) {
    // Five wrong codes close an offer, so every round needs a new one for its tries to be counted.
    const std::string code = open();
    // Six rounds give 30 failures. The first two tries of the seventh make 32, the limit over all
    // phones, and its last three are refused without being counted.
    for (int i = 0; i < 5; ++i) judge(next++, "WRONGONE");
    (void)code;
    now_ += 100;
  }
  const std::string code = open();
  EXPECT_EQ(reason(judge(1, code)), HelloRejectReason::kRateLimited) << "35 failures in all block everyone";
  // The clock runs from kStart + 700 to kStart + 20'600 here, before the first failures expire at
  // kStart + 30'000, so the sum stays at the limit throughout.
  for (int i = 0; i < 200; ++i, now_ += 100) EXPECT_EQ(reason(judge(next++, "WRONGONE")), HelloRejectReason::kRateLimited);
  // The last counted failure was 30 s ago (the flood went on meanwhile): pairing works again.
  now_ = kStart + 6 * 100 + 30'000;
  const std::string fresh = open();
  EXPECT_TRUE(waiting(judge(1, fresh)));
}

// Checks the waiting entry in memory and its row in the store, with and without a number to
// compare.
TEST_F(PairingTest, ARightCodeStoresTheWaitingPhoneWithItsNumber) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "with confirmation" : "without");
    const std::string code = open();
    auto judged = judge(1, code, confirm);
    auto w = waiting(judged);
    ASSERT_TRUE(w);
    const protocol::PendingDevice& d = w->device;
    // The text form of a UUID; its version digit stands at index 14, after groups of eight and
    // four digits with their dashes.
    EXPECT_EQ(d.id.size(), 36u);
    EXPECT_EQ(d.id[14], '7') << "a version-7 id";
    EXPECT_EQ(d.device_id, phone_id(1));
    EXPECT_EQ(d.name, "Pixel 9") << "cleaned of control characters";
    EXPECT_EQ(d.expires_at, now_ + 120'000);
    if (confirm) EXPECT_EQ(d.number, fakes::expected_number(computer_, phone_id(1), code));
    else EXPECT_EQ(d.number, std::nullopt);
    // The number is compared with IS because in SQL `= NULL` is never true, and the round without
    // confirmation stores NULL.
    EXPECT_EQ(integer(store_, "SELECT count(*) FROM pending_devices WHERE id = '" + d.id + "' AND device_id = '" + phone_id(1) +
                                  "' AND expires_at = " + std::to_string(d.expires_at) + " AND number IS " +
                                  (confirm ? "'" + *d.number + "'" : std::string("NULL"))),
              1);
    EXPECT_FALSE(offer(false).pending == std::nullopt);
    // The second round needs this: while a phone waits, no new offer opens.
    pairing_->clear(d.id);
    EXPECT_EQ(integer(store_, "SELECT count(*) FROM pending_devices"), 0);
    EXPECT_EQ(pairing_->pending(), std::nullopt);
  }
}

TEST_F(PairingTest, ConfirmationNumbersKeepTheirLeadingZeros) {
  // Phone ids until one whose number starts with 0: the text keeps four digits.
  for (int n = 0; n < 2'000; ++n) {
    const std::string number = confirmation_number(computer_, phone_id(n), "ABCDEFGH");
    ASSERT_EQ(number, fakes::expected_number(computer_, phone_id(n), "ABCDEFGH"));
    if (number[0] == '0') return;
  }
  FAIL() << "no number with a leading zero";
}

TEST_F(PairingTest, AStoreFailureIsAFailureAndNotAVerdict) {
  const std::string code = open();
  // Without the table the insert fails after the code was found right, which is the one path that
  // leads to PairingFailed.
  sql(store_, "DROP TABLE pending_devices");
  auto judged = judge(1, code);
  ASSERT_TRUE(std::holds_alternative<PairingFailed>(judged));
  EXPECT_NE(std::get<PairingFailed>(judged).error.full().find("cannot record the waiting phone"), std::string::npos);
  EXPECT_EQ(pairing_->pending(), std::nullopt) << "nothing waits";
  // judge closes the offer before it writes the row, so even the right code is refused until the
  // owner renews it.
  EXPECT_EQ(reason(judge(1, code)), HelloRejectReason::kBadCode) << "the offer stays closed";
}

// The answers go in without a connection, so no signal is set and answer() only stores the
// decision.
TEST_F(PairingTest, TheOwnersAnswersAndTheirRefusals) {
  const std::string code = open();
  EXPECT_EQ(pairing_->answer("nobody", true).error().message(), "no pending phone with that id");
  auto w = waiting(judge(1, code));
  ASSERT_TRUE(w);
  EXPECT_EQ(pairing_->answer("other", true).error().message(), "no pending phone with that id");
  // A refusal is an answer like a yes: it succeeds and uses up the single answer.
  ASSERT_TRUE(pairing_->answer(w->device.id, false));
  EXPECT_EQ(w->accepted, false);
  EXPECT_EQ(pairing_->answer(w->device.id, true).error().message(), "this request was already answered");
  EXPECT_EQ(w->accepted, false) << "the first answer stands";
  pairing_->clear(w->device.id);

  // 121 s after the hello the window has passed; a phone that stopped waiting is said so.
  w = waiting(judge(1, open()));
  // The answer window is 120'000 ms from the hello, so the entry is still held but can no longer
  // be answered.
  now_ += 121'000;
  EXPECT_EQ(pairing_->answer(w->device.id, true).error().message(), "no pending phone with that id");
  // An elapsed window does not remove the phone by itself; without this call the next open() would
  // return no code.
  pairing_->clear(w->device.id);
  w = waiting(judge(1, open()));
  {
    std::lock_guard hold(w->lock);
    // Does what pair_hello does when its wait ends, under the same lock that answer() takes to
    // read the flag.
    w->receiver_gone = true;
  }
  EXPECT_EQ(pairing_->answer(w->device.id, true).error().message(), "the phone is no longer waiting");
}

TEST_F(PairingTest, FinishingStoresTheDeviceByTheRulesOfItsRow) {
  auto pending = [&](int phone) {
    // One millisecond ahead of the clock is enough, as finish only refuses once the deadline is
    // reached.
    return protocol::PendingDevice{.id = "p", .device_id = phone_id(phone), .name = "New name", .platform = "ios",
                                   .number = std::nullopt, .expires_at = now_ + 1};
  };
  auto row = [&](int phone) {
    // Three facts in one number: hundreds for the full role, tens for no approval key, ones for
    // not revoked. Name and pairing time are in the WHERE, so a row that finish did not rewrite is
    // not found.
    return integer(store_, "SELECT (role = 'full') * 100 + (approval_key IS NULL) * 10 + (revoked_at IS NULL) FROM devices WHERE id = '" +
                               phone_id(phone) + "' AND name = 'New name' AND paired_at = " + std::to_string(now_));
  };
  // A revoked device comes back with the full role and no key; a paired one keeps both.
  sql(store_, "INSERT INTO devices(id, name, platform, paired_at, revoked_at, role, approval_key) VALUES('" + phone_id(1) +
                  "', 'old', 'ios', 1, 5, 'view', 'KEY'), ('" + phone_id(2) + "', 'old', 'ios', 1, NULL, 'view', 'KEY')");
  ASSERT_TRUE(pairing_->finish(pending(1), false));
  // 111 means full role, key gone and no longer revoked.
  EXPECT_EQ(row(1), 111);
  ASSERT_TRUE(pairing_->finish(pending(2), false));
  // Only the ones digit is set: the role is still 'view', the key is still there, and the device
  // was not revoked.
  EXPECT_EQ(row(2), 1);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM audit_log WHERE action = 'device.paired' AND detail = 'New name'"), 2);

  // A paired device that requires the proof is not paired again without it.
  ASSERT_TRUE(pairing_->finish(pending(3), true));
  EXPECT_EQ(pairing_->finish(pending(3), false).error().message(), "paired device requires stream proof");
  EXPECT_EQ(integer(store_, "SELECT proof_required FROM devices WHERE id = '" + phone_id(3) + "'"), 1);
  auto late = pending(4);
  // A deadline equal to the clock is already too late, and the refusal comes before anything is
  // written.
  late.expires_at = now_;
  EXPECT_EQ(pairing_->finish(late, false).error().message(), "owner approval expired");
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM devices WHERE id = '" + phone_id(4) + "'"), 0);
}

// A wire of the test's own: the pending reply it was asked to write, and a phone that leaves.
class FakeWire final : public PairingWire {
 public:
  Task<Result<void>> send_pending(std::optional<std::string> number) override {
    // Recording the number also tells the test's owner that the phone is now waiting.
    sent.push_back(number);
    co_return Result<void>{};
  }
  // Kept so that the test can call it and play the phone's departure.
  void on_closed(std::function<void()> gone) override { leave = std::move(gone); }
  void keep_alive(std::shared_ptr<std::atomic<bool>> stop) override { kept = std::move(stop); }
  std::vector<std::optional<std::string>> sent;
  std::function<void()> leave;
  std::shared_ptr<std::atomic<bool>> kept;
};

TEST_F(PairingTest, TheWaitForTheOwnerEndsWithItsAnswerOrThePhonesEnd) {
  enum class End { kConfirm, kRefuse, kLeave };
  for (End end : {End::kConfirm, End::kRefuse, End::kLeave}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Emptied in each round, while notified_ grows over all three and is counted at the end.
    announced_.clear();
    const std::string code = open();
    FakeWire wire;
    // A coroutine lambda finds its captures in the lambda object, so `owner` must live as long as
    // the coroutine runs; as a local of the loop body it does.
    auto owner = [&]() -> Task<void> {
      // The owner answers once the phone is waiting (its pending reply written).
      asio::steady_timer tick(co_await asio::this_coro::executor);
      // send_pending comes after judge has set the waiting phone and after the signal is in place,
      // so past this loop pending() has a value and an answer wakes the wait.
      while (wire.sent.empty()) {
        tick.expires_after(5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      auto id = pairing_->pending()->id;
      if (end == End::kLeave) wire.leave();
      else EXPECT_TRUE(pairing_->answer(id, end == End::kConfirm));
    };
    auto both = [&]() -> Task<PairOutcome> {
      // Both coroutines run on the same io_context, so the owner can act while pair_hello is
      // suspended.
      asio::co_spawn(co_await asio::this_coro::executor, owner(), [](std::exception_ptr) {});
      PairRequest request{phone_id(1), code, "P", "ios", true};
      // Named: g++ 12 destroys a temporary of the co_await's expression twice.
      auto hello = pairing_->pair_hello(std::move(request), wire);
      co_return co_await std::move(hello);
    };
    // The answer window's timer runs on real time, 120 s, so within these ten seconds only the
    // owner or the phone can end the wait.
    auto outcome = daemon::testing::run_within(io_, 10s, both());
    ASSERT_TRUE(outcome);
    ASSERT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(wire.sent[0], fakes::expected_number(computer_, phone_id(1), code));
    ASSERT_TRUE(wire.kept);
    EXPECT_TRUE(*wire.kept) << "the keep-alive ends with the wait";
    // One when the phone starts waiting, one from clear() when the wait is over.
    ASSERT_EQ(announced_.size(), 2u);
    EXPECT_TRUE(announced_[0]);
    EXPECT_FALSE(announced_[1]) << "the end of the wait is announced";
    EXPECT_EQ(pairing_->pending(), std::nullopt);
    EXPECT_EQ(integer(store_, "SELECT count(*) FROM pending_devices"), 0);
    EXPECT_EQ(integer(store_, "SELECT count(*) FROM devices"), 0) << "nothing stored before the link is set up";
    if (end == End::kConfirm) {
      auto* accepted = std::get_if<AcceptedPairing>(&*outcome);
      ASSERT_TRUE(accepted);
      EXPECT_EQ(accepted->device_id, phone_id(1));
      // Storing is the caller's step once the link is set up; the device appears only now.
      ASSERT_TRUE(accepted->finish(false));
      EXPECT_EQ(integer(store_, "SELECT count(*) FROM devices"), 1);
      // The next round expects an empty device table again.
      sql(store_, "DELETE FROM devices");
    } else {
      // A refusal and a departure give the same result.
      EXPECT_EQ(std::get<HelloRejectReason>(*outcome), HelloRejectReason::kBadCode);
    }
  }
  EXPECT_EQ(notified_.size(), 3u) << "the notification hook ran for every waiting phone";
}

TEST(DeviceInfos, OnlineStaleAndTheKeyFlag) {
  store::testing::TempDir dir;
  auto store = *store::Store::open(dir.db());
  constexpr std::int64_t kDay = 86'400'000;
  // device_infos is given no clock here, so the rows are placed relative to the real time.
  const std::int64_t now = store::now_ms();
  struct Case {
    std::string id;
    std::string last_seen;  // SQL
    std::int64_t paired_at;
    bool online;
    std::string key_weak;  // SQL
    std::string json_tail;
  };
  // Row a was seen 89 days ago and is not stale; b, one second past 90 days, is. Row c was last
  // seen 200 days ago but is online, which outweighs its age. Row d was never seen, so its pairing
  // 100 days ago counts. A NULL key flag leaves the field out, while 0 and 1 are written as false
  // and true.
  const std::vector<Case> cases = {
      {"a", std::to_string(now - 89 * kDay), now - 1, false, "NULL", R"("online":false,"role":"full"})"},
      {"b", std::to_string(now - 90 * kDay - 1000), now - 2, false, "1", R"("online":false,"role":"full","approval_key_weak":true,"stale":true})"},
      {"c", std::to_string(now - 200 * kDay), now - 3, true, "0", R"("online":true,"role":"full","approval_key_weak":false})"},
      {"d", "NULL", now - 100 * kDay, false, "NULL", R"("online":false,"role":"full","stale":true})"},
  };
  for (const auto& c : cases)
    sql(store, "INSERT INTO devices(id, name, platform, paired_at, last_seen_at, approval_key_weak) VALUES('" + c.id + "', 'n', 'ios', " +
                   std::to_string(c.paired_at) + ", " + c.last_seen + ", " + c.key_weak + ")");
  // The callback stands in for the live connections: it says for each id whether the device is
  // online.
  auto listed = device_infos(store, [&](std::string_view id) {
    return std::ranges::any_of(cases, [&](const Case& c) { return c.id == id && c.online; });
  });
  ASSERT_TRUE(listed);
  // Must hold before the loop, which pairs rows and cases by index. The list therefore has to come
  // in the order of the cases, where paired_at falls from row to row.
  ASSERT_EQ(listed->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string text = json::to_text((*listed)[i]);
    // Only the end of the text is compared, because the fields before it contain times that change
    // with each run.
    EXPECT_TRUE(text.ends_with(cases[i].json_tail)) << text;
  }
}

}  // namespace
}  // namespace yw::daemon::phone
