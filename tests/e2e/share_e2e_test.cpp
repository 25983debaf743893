// Two `yarro-wells serve` processes, each with its own data folder and in its own network
// namespace, joined by a veth pair with private addresses: one shares its agent's session,
// the other joins it by the invite, both confirm the number, and the session runs, survives
// a cut link and ends, all through the panel's WebSocket methods. The guest only watches: its
// prompts never reach the host's agent.
#include <unistd.h>

#include <thread>

#include "core/test_child.hpp"
#include "p2p/links.hpp"
#include "share_support.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

// The guest's panel in Chromium, driven by playwright-core from the panel's own packages.
const std::string kSharedChatBrowser =
    (fs::path(YW_FAKE_AGENT).parent_path().parent_path().parent_path() / "web/test/e2e/shared_chat_browser.mjs").string();

constexpr std::string_view kHostAgent = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "text":"hello there".*"type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hi"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect "text":"run the tests".*"type":"user"
send {"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"All 12 pass"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r2","session_id":"s-1","duration_ms":5}
expect "text":"and lint".*"type":"user"
send {"type":"assistant","message":{"id":"m3","content":[{"type":"text","text":"Lint is clean"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r3","session_id":"s-1","duration_ms":5}
expect-eof
)";

class ShareBetweenServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (::getenv("CI")) FAIL() << "the sharing e2e test needs root for its network namespaces";
      GTEST_SKIP() << "NOT RUN: the sharing e2e test needs root for its network namespaces";
    }
    pair_.make();
    before_start();
    host_.start(host_script());
    guest_.start("");
  }
  void TearDown() override {
    // A share under way ends with the stop, cleanly.
    EXPECT_EQ(pair_.stop(), "");
  }
  // Between the namespaces' making and the services' start.
  virtual void before_start() {}
  // What the host's agent does.
  virtual std::string host_script() const { return std::string(kHostAgent); }

  SharePair pair_;
  Computer &host_ = pair_.host, &guest_ = pair_.guest;
  const std::string& veth_h_ = pair_.veth_h;
};

TEST_F(ShareBetweenServices, InviteJoinVerifyAcceptRelayResumeAndEnd) {
  auto host = host_.connect();
  auto guest = guest_.connect();
  json::Object spec{{"provider", json::Value("claude")}, {"cwd", json::Value(host_.project().string())},
                    {"mode", json::Value("ask")}, {"title", json::Value("Desk agent")}};
  auto made = host->call("agents.create", json::Object{{"spec", json::Value(std::move(spec))},
                                                       {"prompt", json::Value("hello there")},
                                                       {"client_request_id", json::Value("c1")}});
  const std::string agent = text_at(made, {"result", "id"});
  ASSERT_EQ(agent.size(), 36u) << json::to_text(made);
  ASSERT_TRUE(host->wait_for([&](const json::Value& f) {
    return is_event(f, "agent_upsert") && text_at(f, {"event", "agent", "status"}) == "idle" &&
           text_at(f, {"event", "agent", "preview"}) == "Hi";
  })) << host->dump();

  // A joining computer that speaks the wrong code five times is locked out for the moment.
  auto invited = host->call("share.invite", json::Object{{"agent_id", json::Value(agent)},
                                                         {"grants", off_grants()},
                                                         {"duration", json::Value("hour")}});
  const std::string uri = text_at(invited, {"result", "invite", "uri"});
  ASSERT_FALSE(uri.empty()) << json::to_text(invited);
  EXPECT_EQ(text_at(invited, {"result", "stage"}), "inviting");

  auto joined = guest->call("share.join", json::Object{{"invite", json::Value(uri)}});
  ASSERT_EQ(text_at(joined, {"kind"}), "response") << json::to_text(joined) << guest_.log();
  const std::string sas = text_at(joined, {"result", "sas"});
  EXPECT_EQ(sas.size(), 14u);
  auto host_verifying = host->wait_for([](const json::Value& f) { return share_stage(f, "verifying"); });
  ASSERT_TRUE(host_verifying);
  EXPECT_EQ(text_at(*host_verifying, {"event", "share", "sas"}), sas);  // the same number on both screens

  const json::Value yes = json::Object{{"matches", json::Value(true)}, {"remember", json::Value(false)}};
  EXPECT_EQ(text_at(host->call("share.verify", yes), {"kind"}), "response");
  EXPECT_EQ(text_at(guest->call("share.verify", yes), {"kind"}), "response");
  ASSERT_TRUE(guest->wait_for([](const json::Value& f) { return share_stage(f, "reviewing"); })) << guest->dump();
  auto accepted = guest->call("share.accept", json::Object{{"rules_version", json::Value(1)}, {"grants", off_grants()}});
  ASSERT_EQ(text_at(accepted, {"kind"}), "response") << json::to_text(accepted);
  ASSERT_TRUE(guest->wait_for([](const json::Value& f) { return share_stage(f, "open"); })) << guest->dump();
  ASSERT_TRUE(host->wait_for([](const json::Value& f) { return share_stage(f, "open"); })) << host->dump();
  const std::string session = text_at(joined, {"result", "session_id"});
  const std::string chat = "share-" + session;

  // The guest follows the shared chat; the host's next turn appears in it.
  auto followed = guest->call("timeline.subscribe", json::Object{{"agent_id", json::Value(chat)}});
  ASSERT_EQ(text_at(followed, {"kind"}), "response") << json::to_text(followed);
  host->call("agents.send", json::Object{{"agent_id", json::Value(agent)},
                                         {"text", json::Value("run the tests")},
                                         {"client_message_id", json::Value("m-1")}});
  auto has_text = [&](std::string_view text) {
    return [text, chat](const json::Value& f) {
      return is_event(f, "timeline") && text_at(f, {"event", "agent_id"}) == chat &&
             json::to_text(f).find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(guest->wait_for(has_text("run the tests"), 0, 30s)) << guest->dump();
  ASSERT_TRUE(guest->wait_for(has_text("All 12 pass"), 0, 30s)) << guest->dump();
  auto fetched = guest->call("timeline.fetch", json::Object{{"agent_id", json::Value(chat)}});
  const std::string page = json::to_text(fetched);
  EXPECT_NE(page.find("All 12 pass"), std::string::npos) << page;
  EXPECT_EQ(page.find("\"Hi\""), std::string::npos);  // the turn before the session stays home

  // The session is a viewing one: the guest's prompt in the shared chat drives nothing. It is
  // refused on the guest, the host's agent never sees it (its script would stop at a line it
  // does not expect), and the session stays open on both sides.
  auto prompted = guest->call("agents.send", json::Object{{"agent_id", json::Value(chat)},
                                                          {"text", json::Value("delete the branch")},
                                                          {"client_message_id", json::Value("g-1")}});
  EXPECT_EQ(text_at(prompted, {"kind"}), "error") << json::to_text(prompted);
  EXPECT_EQ(text_at(prompted, {"error", "code"}), "not_found") << json::to_text(prompted);
  EXPECT_EQ(text_at(prompted, {"error", "message"}), "no agent " + chat) << json::to_text(prompted);
  for (auto* side : {host.get(), guest.get()})
    EXPECT_EQ(text_at(side->call("share.state", json::Object{}), {"result", "stage"}), "open");
  EXPECT_EQ(json::to_text(guest->call("timeline.fetch", json::Object{{"agent_id", json::Value(chat)}})).find("delete the branch"),
            std::string::npos);

  // The cable is pulled until both notice, then put back: the guest resumes the link.
  const std::size_t before_cut = guest->size();
  ASSERT_EQ(sh("ip -n " + host_.netns + " link set " + veth_h_ + " down"), 0);
  ASSERT_TRUE(guest->wait_for([](const json::Value& f) { return link_connected(f, false); }, before_cut, 90s))
      << guest->dump();
  ASSERT_EQ(sh("ip -n " + host_.netns + " link set " + veth_h_ + " up"), 0);
  ASSERT_TRUE(guest->wait_for([](const json::Value& f) { return link_connected(f, true); }, before_cut, 90s))
      << guest->dump() << guest_.log();
  // The guest's owner opens the shared chat in Chromium; the host's next turn reaches it live.
  const fs::path ready = guest_.temp.path() / "browser.ready";
  Launch browser;
  browser.program = "/usr/bin/node";
  browser.args = {kSharedChatBrowser, "http://localhost:" + std::to_string(guest_.port), "a long password", chat,
                  ready.string()};
  browser.env = {{"HOME", guest_.temp.path().string()}};
  browser.limit = std::chrono::seconds(180);
  auto browsing = in_netns_later(guest_.netns, [&] { return run(browser); });
  const auto opened_by = std::chrono::steady_clock::now() + 150s;
  while (!fs::exists(ready) && browsing.wait_for(100ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < opened_by) {
  }
  EXPECT_TRUE(fs::exists(ready)) << "the shared chat did not open in Chromium";
  host->call("agents.send", json::Object{{"agent_id", json::Value(agent)},
                                         {"text", json::Value("and lint")},
                                         {"client_message_id", json::Value("m-2")}});
  ASSERT_TRUE(guest->wait_for(has_text("Lint is clean"), 0, 30s)) << guest->dump();
  const Ran browsed = browsing.get();
  EXPECT_EQ(browsed.status, 0) << browsed.out << browsed.err;
  const std::string host_timeline = json::to_text(host->call("timeline.fetch", json::Object{{"agent_id", json::Value(agent)}}));
  EXPECT_EQ(host_timeline.find("delete the branch"), std::string::npos) << host_timeline;
  const json::Value log_page = share_log(*guest, session);
  EXPECT_TRUE(intact(log_page)) << json::to_text(log_page);
  EXPECT_NE(json::to_text(log_page).find("link_back"), std::string::npos);

  // The host ends it; the guest hears why, and both clear it.
  EXPECT_EQ(text_at(host->call("share.end", json::Object{}), {"kind"}), "response");
  auto ended = guest->wait_for([](const json::Value& f) { return share_stage(f, "ended"); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_at(*ended, {"event", "share", "ended"}), "ended");
  EXPECT_EQ(text_at(*ended, {"event", "share", "ended_by"}), "there");
  auto refused = host->call("share.dismiss", json::Object{});
  EXPECT_EQ(text_at(refused, {"kind"}), "response");
  EXPECT_EQ(text_at(guest->call("share.dismiss", json::Object{}), {"kind"}), "response");
  auto none = guest->call("share.state", json::Object{});
  EXPECT_TRUE(at(none, {"result"}) && at(none, {"result"})->is_null()) << json::to_text(none);
  EXPECT_NE(json::to_text(guest->call("timeline.fetch", json::Object{{"agent_id", json::Value(chat)}})).find("Lint is clean"),
            std::string::npos);
  EXPECT_EQ(host_.log().find("ERROR"), std::string::npos) << host_.log();
}

TEST_F(ShareBetweenServices, FiveWrongCodesLockTheInvite) {
  auto host = host_.connect();
  auto guest = guest_.connect();
  json::Object spec{{"provider", json::Value("claude")}, {"cwd", json::Value(host_.project().string())},
                    {"mode", json::Value("ask")}};
  auto made = host->call("agents.create", json::Object{{"spec", json::Value(std::move(spec))},
                                                       {"prompt", json::Value(nullptr)},
                                                       {"client_request_id", json::Value("c1")}});
  const std::string agent = text_at(made, {"result", "id"});
  auto invited = host->call("share.invite", json::Object{{"agent_id", json::Value(agent)},
                                                         {"grants", off_grants()},
                                                         {"duration", json::Value("hour")}});
  const std::string uri = text_at(invited, {"result", "invite", "uri"});
  ASSERT_FALSE(uri.empty()) << json::to_text(invited);
  // The same host and address under another code.
  auto parsed = p2p::parse_share_invite(uri);
  ASSERT_TRUE(parsed);
  const std::string wrong = p2p::share_invite_uri("ZZZZZZZZ", parsed->name, parsed->address);
  for (int i = 0; i < 5; ++i) {
    auto refused = guest->call("share.join", json::Object{{"invite", json::Value(wrong)}});
    EXPECT_EQ(text_at(refused, {"error", "message"}), "shared invitation refused: BadCode") << json::to_text(refused);
  }
  auto locked = guest->call("share.join", json::Object{{"invite", json::Value(uri)}});
  EXPECT_EQ(text_at(locked, {"error", "message"}), "shared invitation refused: RateLimited") << json::to_text(locked);
  auto none = guest->call("share.state", json::Object{});
  EXPECT_TRUE(at(none, {"result"}) && at(none, {"result"})->is_null()) << json::to_text(none);
}

// The long waits of a link nobody types on, each suite an entry of its own so that they run
// beside the rest.
class ShareQuietLink : public ShareBetweenServices {
 protected:
  Sides share_until(std::string_view stage) { return e2e::share_until(pair_, stage); }
  // Whether the side told its clients of a lost link from frame `from` on (an invite has no link yet).
  static bool lost_link(const WsPipe& side, std::size_t from) {
    for (const auto& event : side.events(from)) {
      const json::Value* flag = at(event, {"share", "link", "connected"});
      const std::string stage = text_at(event, {"share", "stage"});
      const bool linked = stage == "verifying" || stage == "reviewing" || stage == "open";
      if (text_at(event, {"type"}) == "share_changed" && linked && flag && flag->if_bool() && !*flag->if_bool()) return true;
    }
    return false;
  }
};

class ShareSilentHandshake : public ShareQuietLink {};

TEST_F(ShareSilentHandshake, AMinuteOfSilenceBeforeTheNumberAndBeforeTheAcceptance) {
  auto s = share_until("verifying");
  std::this_thread::sleep_for(60s);
  verify_both(s);
  std::this_thread::sleep_for(60s);
  accept(s);
  EXPECT_FALSE(lost_link(*s.host, 0)) << s.host->dump();
  EXPECT_FALSE(lost_link(*s.guest, 0)) << s.guest->dump();
}

class ShareVerificationWindow : public ShareQuietLink {};

TEST_F(ShareVerificationWindow, NoAnswerForTwoMinutesEndsItExpiredOnBothSides) {
  const auto started = std::chrono::steady_clock::now();
  auto s = share_until("verifying");
  for (auto* side : {s.host.get(), s.guest.get()}) {
    auto ended = side->wait_for([](const json::Value& f) { return share_stage(f, "ended"); }, 0, 200s);
    ASSERT_TRUE(ended) << side->dump();
    EXPECT_EQ(text_at(*ended, {"event", "share", "ended"}), "expired") << json::to_text(*ended);
  }
  // The window's own end, not a lost connection's.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 110s);
  const json::Value yes = json::Object{{"matches", json::Value(true)}, {"remember", json::Value(false)}};
  EXPECT_EQ(text_at(s.guest->call("share.verify", yes), {"error", "message"}), "no shared verification is waiting");
}

class ShareIdleSession : public ShareQuietLink {};

TEST_F(ShareIdleSession, FiveQuietMinutesKeepTheLinkAndWriteNoLinkLines) {
  auto s = share_until("open");
  const std::size_t host_from = s.host->size(), guest_from = s.guest->size();
  std::this_thread::sleep_for(300s);
  EXPECT_FALSE(lost_link(*s.host, host_from)) << s.host->dump();
  EXPECT_FALSE(lost_link(*s.guest, guest_from)) << s.guest->dump();
  for (auto* side : {s.host.get(), s.guest.get()}) {
    EXPECT_EQ(text_at(side->call("share.state", json::Object{}), {"result", "stage"}), "open");
    const std::string page = json::to_text(share_log(*side, s.session));
    EXPECT_EQ(page.find("link_lost"), std::string::npos) << page;
    EXPECT_EQ(page.find("link_back"), std::string::npos) << page;
  }
}

// Fifty losses and resumes as ten entries of five, each a fresh session: a loss waits 30 to
// 40 s for the connection's idle limit, so fifty in one entry would run over half an hour,
// while ten side by side take about three and a half minutes each, less than the suite's
// longest entries. One session through all fifty, and its memory, is the sharing benchmark's.
class ShareLinkLosses : public ShareQuietLink, public ::testing::WithParamInterface<int> {};

TEST_P(ShareLinkLosses, FiveLossesAndResumesKeepTheSessionOpenAndRelaying) {
  auto s = share_until("open");
  PathCut cut(pair_);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    lose_and_resume(s, cut);  // each back with the session open on both sides
  }
  for (auto* side : {s.host.get(), s.guest.get()}) {
    EXPECT_EQ(text_at(side->call("share.state", json::Object{}), {"result", "stage"}), "open");
    EXPECT_FALSE(ended(*side)) << side->dump();
    const json::Value page = share_log(*side, s.session);
    EXPECT_TRUE(intact(page)) << json::to_text(page);
    EXPECT_NE(json::to_text(page).find("link_back"), std::string::npos) << json::to_text(page);
  }
  relay_turn(s, "hello there", "Hi");
}

// Each run its own ctest entry (test_costs.cmake splits this suite).
INSTANTIATE_TEST_SUITE_P(Ten, ShareLinkLosses, ::testing::Range(1, 11));

// The texts of the shared chat as the guest reads it, oldest first.
std::vector<std::string> chat_texts(WsPipe& guest, const std::string& chat) {
  auto page = guest.call("timeline.fetch", json::Object{{"agent_id", json::Value(chat)}});
  std::vector<std::string> texts;
  if (const json::Value* items = at(page, {"result", "items"}); items && items->if_array())
    for (const auto& item : *items->if_array()) texts.push_back(text_at(item, {"kind", "text"}));
  return texts;
}

// The host's prompt to its agent, and the wait until the agent's reply is in the host's own
// timeline (not the guest's).
void host_turn(Sides& s, std::string_view prompt, std::string_view reply, std::string_view message_id) {
  const std::size_t from = s.host->size();
  expect_response(s.host->call("agents.send", json::Object{{"agent_id", json::Value(s.agent)},
                                                           {"text", json::Value(std::string(prompt))},
                                                           {"client_message_id", json::Value(std::string(message_id))}}),
                  "agents.send");
  const bool answered =
      s.host->wait_for([&](const json::Value& f) { return json::to_text(f).find(reply) != std::string::npos; }, from, 60s)
          .has_value();
  if (!answered) throw std::runtime_error("the host's agent did not answer \"" + std::string(prompt) + "\":\n" + s.host->dump());
}

// A busy turn: the host's agent finishes 650 messages in one turn. The guest takes at most 600
// frames in ten seconds; the host paces what it relays, so the guest's chat gets every one of
// them, in order, and the session stays open on both sides, with its link.
class ShareBusyTurn : public ShareQuietLink {
 protected:
  std::string host_script() const override {
    std::string script = R"(
expect "subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}}
expect "text":"run the tests".*"type":"user"
send {"type":"system","subtype":"init","session_id":"s-1"}
)";
    for (int n = 1; n <= kSteps; ++n)
      script += R"(send {"type":"assistant","message":{"id":"m)" + std::to_string(n) +
                R"(","content":[{"type":"text","text":"step )" + std::to_string(n) + R"("}]}}
)";
    script += R"(send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)";
    return script;
  }
  static constexpr int kSteps = 650;
};

TEST_F(ShareBusyTurn, SixHundredFiftyMessagesOfOneTurnReachTheGuestPacedAndTheSessionStaysOpen) {
  auto s = share_until("open");
  const std::string chat = "share-" + s.session;
  expect_response(s.guest->call("timeline.subscribe", json::Object{{"agent_id", json::Value(chat)}}), "timeline.subscribe");
  const std::size_t guest_from = s.guest->size();
  host_turn(s, "run the tests", "step " + std::to_string(kSteps), "m-1");
  const std::string last = "\"step " + std::to_string(kSteps) + "\"";
  ASSERT_TRUE(s.guest->wait_for([&](const json::Value& f) { return json::to_text(f).find(last) != std::string::npos; },
                                guest_from, 120s))
      << "the last message never reached the guest";
  // The whole chat, page after page.
  std::vector<std::string> texts;
  std::uint64_t after = 0;
  for (int pages = 0; pages < 50; ++pages) {
    auto page = s.guest->call("timeline.fetch", json::Object{{"agent_id", json::Value(chat)},
                                                             {"after_seq", json::Value(after)}});
    const json::Value* items = at(page, {"result", "items"});
    if (!items || !items->if_array() || items->if_array()->empty()) break;
    for (const auto& item : *items->if_array()) {
      texts.push_back(text_at(item, {"kind", "text"}));
      if (const json::Value* seq = item.find("seq"); seq && seq->if_u64()) after = *seq->if_u64();
    }
  }
  std::vector<std::string> want = {"run the tests"};
  for (int n = 1; n <= kSteps; ++n) want.push_back("step " + std::to_string(n));
  EXPECT_EQ(texts, want);
  for (auto* side : {s.host.get(), s.guest.get()}) {
    EXPECT_EQ(text_at(side->call("share.state", json::Object{}), {"result", "stage"}), "open") << side->dump();
    EXPECT_FALSE(ended(*side));
    EXPECT_FALSE(lost_link(*side, 0)) << side->dump();
  }
}

class ShareLongCut : public ShareQuietLink {};

// The path is cut for 45 s; once the host has given the link up, its agent answers a prompt.
// After the resume the guest's chat holds that turn, between the turns before and after, once.
TEST_F(ShareLongCut, WhatTheHostsAgentSaidWhileTheLinkWasDownReachesTheGuestInOrderOnce) {
  auto s = share_until("open");
  const std::string chat = "share-" + s.session;
  expect_response(s.guest->call("timeline.subscribe", json::Object{{"agent_id", json::Value(chat)}}), "timeline.subscribe");
  host_turn(s, "hello there", "Hi", "m-1");
  ASSERT_TRUE(s.guest->wait_for([&](const json::Value& f) { return json::to_text(f).find("\"Hi\"") != std::string::npos; }, 0, 30s))
      << s.guest->dump();

  PathCut cut(pair_);
  const std::size_t host_from = s.host->size(), guest_from = s.guest->size();
  const auto cut_at = std::chrono::steady_clock::now();
  cut.block();
  ASSERT_TRUE(s.host->wait_for([](const json::Value& f) { return link_connected(f, false); }, host_from, 90s))
      << s.host->dump();
  host_turn(s, "run the tests", "All 12 pass", "m-2");
  ASSERT_LT(std::chrono::steady_clock::now() - cut_at, 45s) << "the turn came after the cut";
  std::this_thread::sleep_until(cut_at + 45s);  // the cut's length, not an ordering wait
  cut.unblock();
  const auto back = [down = false](const json::Value& f) mutable {
    if (link_connected(f, false)) down = true;
    return down && link_connected(f, true);
  };
  ASSERT_TRUE(s.guest->wait_for(back, guest_from, 90s)) << s.guest->dump();
  ASSERT_TRUE(s.guest->wait_for([&](const json::Value& f) { return json::to_text(f).find("All 12 pass") != std::string::npos; },
                                guest_from, 30s))
      << s.guest->dump();
  host_turn(s, "and lint", "Lint is clean", "m-3");
  ASSERT_TRUE(s.guest->wait_for([&](const json::Value& f) { return json::to_text(f).find("Lint is clean") != std::string::npos; },
                                guest_from, 30s))
      << s.guest->dump();
  const std::vector<std::string> want = {"hello there", "Hi", "run the tests", "All 12 pass", "and lint", "Lint is clean"};
  EXPECT_EQ(chat_texts(*s.guest, chat), want);
}

// Both services take the relay that YW_RELAY_URL names, the test relay in the host's namespace
// on the host's address (its discovery and portal ports there too), and UDP between the two
// computers is dropped at first: the link can only start on the relay.
class ShareThroughRelay : public ShareQuietLink {
 protected:
  void before_start() override {
    relay_ = std::make_unique<yw::testing::Child>(std::vector<std::string>{
        "ip", "netns", "exec", host_.netns, YW_TEST_RELAY, "--port", "0", "--bind", "10.78.0.1", "--discovery", "7842",
        "--portal-port", "80"});
    std::uint16_t port = 0;
    for (;;) {
      auto line = relay_->read_line();
      if (line.starts_with("listening ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
      if (line.starts_with("discovery ")) break;
      if (line.empty()) throw std::runtime_error("the test relay ended");
    }
    relay_url_ = "http://10.78.0.1:" + std::to_string(port) + "/";
    for (auto* c : {&host_, &guest_}) c->env = {"YW_RELAY_URL=" + relay_url_};
    udp_.emplace(pair_, "meta l4proto udp");
    udp_->block();
  }
  // Until the side's own share.state shows `path`.
  bool shows_path(WsPipe& side, std::string_view path, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (text_at(side.call("share.state", json::Object{}), {"result", "link", "path"}) == path) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::unique_ptr<yw::testing::Child> relay_;
  std::string relay_url_;
  std::optional<PathCut> udp_;
};

// The link starts on the relay; once UDP passes it moves to the direct path, and each side's
// share.state says so soon after its log does. Both then stop without an error line.
TEST_F(ShareThroughRelay, ThePathShownFollowsTheMoveToDirectAndTheStopLogsNoError) {
  const auto has_home = [&] { return host_.log().find("home is now relay") != std::string::npos; };
  for (auto until = std::chrono::steady_clock::now() + 60s; !has_home() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(has_home()) << "the host never took the relay:\n" << host_.log();  // the invite carries it
  auto s = share_until("open");
  for (auto* side : {s.host.get(), s.guest.get()}) EXPECT_TRUE(shows_path(*side, "relay", 30s)) << side->dump();
  udp_->unblock();
  const auto moved = [](const Computer& c) { return c.log().find("shared session link path: direct") != std::string::npos; };
  for (auto until = std::chrono::steady_clock::now() + 90s;
       !(moved(host_) && moved(guest_)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(moved(host_) && moved(guest_)) << host_.log() << guest_.log();
  for (auto* side : {s.host.get(), s.guest.get()}) EXPECT_TRUE(shows_path(*side, "direct", 5s)) << side->dump();
  s = {};
  EXPECT_EQ(pair_.stop(), "");
  for (auto* c : {&host_, &guest_}) EXPECT_EQ(c->log().find("ERROR"), std::string::npos) << c->log();
}

// The host has four addresses on its link and UDP passes at first: a session runs direct, and
// by the first probe answered the guest has heard all four beside the relay. Then UDP stops
// and only the relay gets through; the guest's next dial to the host it knows, a join or a
// resume, must still try the relay, however many direct addresses crowd its list.
class ShareRelayAfterDirect : public ShareThroughRelay {
 protected:
  void before_start() override {
    for (const char* extra : {"10.78.0.21", "10.78.0.22", "10.78.0.23"})
      must("ip -n " + host_.netns + " addr add " + extra + "/24 dev " + veth_h_);
    ShareThroughRelay::before_start();
    udp_->unblock();
    guest_.env.push_back("YW_LOG=info,yw_agent::stderr=warn,yw_peer::events::path::open=debug");
  }
  // A session open on the direct path, once a probe's answer (each carries the host's
  // addresses) has opened a path on the guest.
  Sides direct_session() {
    auto s = share_until("open");
    for (auto* side : {s.host.get(), s.guest.get()})
      if (!shows_path(*side, "direct", 30s)) throw std::runtime_error("the session did not run direct:\n" + side->dump());
    const auto heard = [&] { return guest_.log().find("yw_peer::events::path::open") != std::string::npos; };
    for (auto until = std::chrono::steady_clock::now() + 30s; !heard() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    if (!heard()) throw std::runtime_error("no path opened on the guest:\n" + guest_.log());
    return s;
  }
  void on_the_relay(Sides& s) {
    for (auto* side : {s.host.get(), s.guest.get()}) EXPECT_TRUE(shows_path(*side, "relay", 30s)) << side->dump();
    relay_turn(s, "hello there", "Hi");
  }
};

class ShareRelayJoin : public ShareRelayAfterDirect {};

TEST_F(ShareRelayJoin, AJoinAfterADirectSessionGoesThroughTheRelayOnceUdpStops) {
  {
    auto first = direct_session();
    expect_response(first.host->call("share.end", json::Object{}), "share.end");
    ASSERT_TRUE(first.guest->wait_for([](const json::Value& f) { return share_stage(f, "ended"); }, 0, 30s))
        << first.guest->dump();
    for (auto* side : {first.host.get(), first.guest.get()})
      expect_response(side->call("share.dismiss", json::Object{}), "share.dismiss");
  }
  udp_->block();
  auto s = share_until("open");
  on_the_relay(s);
}

class ShareRelayResume : public ShareRelayAfterDirect {};

TEST_F(ShareRelayResume, AResumeAfterADirectSessionGoesThroughTheRelayOnceUdpStops) {
  auto s = direct_session();
  PathCut all(pair_, "", "ywall");
  lose_and_resume(s, all, [&] { udp_->block(); });
  on_the_relay(s);
  for (auto* side : {s.host.get(), s.guest.get()}) {
    const json::Value page = share_log(*side, s.session);
    EXPECT_TRUE(intact(page)) << json::to_text(page);
    EXPECT_NE(json::to_text(page).find("link_back"), std::string::npos) << json::to_text(page);
  }
}

// The host's owner edits the rules 600 times at once, each edit asked before the last is
// answered: each is a `rules` frame and a `log` frame, far more than the 600 in ten seconds
// the guest takes. The host paces them, so the link and the session stay open and the guest
// ends with the last version. An edit the full queue cannot take is refused and changes nothing.
class ShareRulesBurst : public ShareQuietLink {
 protected:
  static constexpr int kEdits = 600;
};

TEST_F(ShareRulesBurst, SixHundredEditsInABurstReachTheGuestPacedOrAreRefusedAndTheSessionStaysOpen) {
  auto s = share_until("open");
  std::vector<std::uint64_t> asked;
  for (int n = 1; n <= kEdits; ++n)
    asked.push_back(s.host->request("share.set_rules", json::Object{{"text", json::Value("- rule " + std::to_string(n))}}));
  std::uint64_t last = 1;
  for (const std::uint64_t id : asked) {
    auto answer = s.host->answer(id, "share.set_rules");
    if (text_at(answer, {"kind"}) == "response") {
      const json::Value* version = at(answer, {"result", "rules", "version"});
      ASSERT_TRUE(version && version->if_u64()) << json::to_text(answer);
      last = std::max(last, *version->if_u64());
    } else {
      EXPECT_EQ(text_at(answer, {"error", "message"}), "shared link is unavailable") << json::to_text(answer);
    }
  }
  EXPECT_GT(last, 301u) << "fewer than 600 frames went out";
  const auto guest_version = [&]() -> std::uint64_t {
    const json::Value state = s.guest->call("share.state", json::Object{});
    const json::Value* v = at(state, {"result", "rules", "version"});
    return v && v->if_u64() ? *v->if_u64() : 0;
  };
  for (auto until = std::chrono::steady_clock::now() + 90s; guest_version() < last && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(guest_version(), last) << s.guest->dump();
  EXPECT_EQ(text_at(s.guest->call("share.state", json::Object{}), {"result", "rules", "text"}),
            text_at(s.host->call("share.state", json::Object{}), {"result", "rules", "text"}));
  for (auto* side : {s.host.get(), s.guest.get()}) {
    EXPECT_EQ(text_at(side->call("share.state", json::Object{}), {"result", "stage"}), "open") << side->dump();
    EXPECT_FALSE(ended(*side));
    EXPECT_FALSE(lost_link(*side, 0)) << side->dump();
  }
  EXPECT_EQ(guest_.log().find("sends too fast"), std::string::npos) << guest_.log();
  relay_turn(s, "hello there", "Hi");
}

}  // namespace
}  // namespace yw::e2e
