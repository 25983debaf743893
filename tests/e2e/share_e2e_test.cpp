// Two `yarro-wells serve` processes, each with its own data folder and in its own network
// namespace, joined by a veth pair with private addresses: one shares its agent's session,
// the other joins it by the invite, both confirm the number, and the session runs, survives
// a cut link and ends, all through the panel's WebSocket methods. The guest only watches: its
// prompts never reach the host's agent.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "p2p/links.hpp"
#include "ws_session.hpp"

namespace yw::e2e {
namespace {

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Runs `body` on a thread of its own inside the namespace `name`, while the test goes on;
// what it starts there (a process, a socket) stays there.
template <class F>
auto in_netns_later(const std::string& name, F body) {
  return std::async(std::launch::async, [name, body = std::move(body)]() mutable {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + name);
    ::close(fd);
    return body();
  });
}
template <class F>
auto in_netns(const std::string& name, F body) {
  return in_netns_later(name, std::move(body)).get();
}

// The guest's panel in Chromium, driven by playwright-core from the panel's own packages.
const std::string kSharedChatBrowser =
    (fs::path(YW_FAKE_AGENT).parent_path().parent_path().parent_path() / "web/test/e2e/shared_chat_browser.mjs").string();

json::Value off_grants() {
  json::Object g;
  for (const char* c : {"read", "edit", "command", "git", "delete", "network", "screen"}) g.insert_or_assign(c, json::Value("off"));
  return json::Value(std::move(g));
}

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

// One computer: a data folder, the fake agent as `claude`, the service in its namespace.
struct Computer {
  std::string netns;
  TempDir temp;
  std::uint16_t port = 0;
  std::optional<Daemon> daemon;
  std::string token;

  fs::path data() const { return temp.path() / "data"; }
  fs::path bin() const { return temp.path() / "bin"; }
  fs::path project() const { return temp.path() / "project"; }

  void start(std::string_view script) {
    port = free_port();
    fs::create_directories(data() / "home");
    fs::create_directories(bin());
    fs::create_directories(project());
    fs::copy_file(YW_FAKE_AGENT, bin() / "claude", fs::copy_options::overwrite_existing);
    fs::permissions(bin() / "claude", fs::perms::owner_all);
    std::ofstream(temp.path() / "claude.script") << script;
    std::ofstream config(data() / "config.toml");
    config << "listen = \"127.0.0.1:" << port << "\"\nshort_names_model = false\n"
           << "\n[providers.claude.env]\nFAKE_AGENT_SCRIPT_FILE = \"" << (temp.path() / "claude.script").string()
           << "\"\n";
    config.close();
    if (set_password(data(), "a long password\n").status != 0) throw std::runtime_error("set-password failed");
    in_netns(netns, [&] {
      daemon.emplace(data(), bin().string() + ":/usr/bin:/bin");
      return 0;
    });
    const int status = in_netns(netns, [&] { return http_get(port, "/api/health", 60s).status; });
    if (status != 200) throw std::runtime_error("the service in " + netns + " did not answer");
    token = in_netns(netns, [&] { return log_in(port, "a long password"); });
  }
  std::unique_ptr<WsPipe> connect() {
    return in_netns(netns, [&] { return connect_ws(port, token); });
  }
  std::string log() const { return read_file(data() / "daemon.log"); }
};

bool share_stage(const json::Value& frame, std::string_view stage) {
  return is_event(frame, "share_changed") && text_at(frame, {"event", "share", "stage"}) == stage;
}
bool link_connected(const json::Value& frame, bool connected) {
  const json::Value* flag = at(frame, {"event", "share", "link", "connected"});
  return is_event(frame, "share_changed") && flag && flag->if_bool() && *flag->if_bool() == connected;
}

class ShareBetweenServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (::getenv("CI")) FAIL() << "the sharing e2e test needs root for its network namespaces";
      GTEST_SKIP() << "NOT RUN: the sharing e2e test needs root for its network namespaces";
    }
    const std::string tag = std::to_string(::getpid());
    host_.netns = "yws-h-" + tag;
    guest_.netns = "yws-g-" + tag;
    veth_h_ = "ywh" + tag;
    veth_g_ = "ywg" + tag;
    ASSERT_EQ(sh("ip netns add " + host_.netns), 0);
    ASSERT_EQ(sh("ip netns add " + guest_.netns), 0);
    made_ = true;
    ASSERT_EQ(sh("ip link add " + veth_h_ + " netns " + host_.netns + " type veth peer name " + veth_g_ + " netns " +
                 guest_.netns),
              0);
    for (auto [ns, dev, ip] : {std::tuple{host_.netns, veth_h_, "10.78.0.1/24"}, {guest_.netns, veth_g_, "10.78.0.2/24"}}) {
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
      ASSERT_EQ(sh("ip -n " + ns + " addr add " + ip + " dev " + dev), 0);
      ASSERT_EQ(sh("ip -n " + ns + " link set " + dev + " up"), 0);
    }
    host_.start(kHostAgent);
    guest_.start("");
  }
  void TearDown() override {
    for (auto* c : {&host_, &guest_}) {
      if (c->daemon) {
        c->daemon->signal(SIGINT);
        // A share under way ends with the stop, cleanly.
        EXPECT_EQ(c->daemon->wait_exit(kStopLimit), 0) << c->daemon->error_output();
        c->daemon.reset();
      }
    }
    if (made_) {
      sh("ip netns del " + host_.netns);
      sh("ip netns del " + guest_.netns);
    }
  }

  Computer host_, guest_;
  std::string veth_h_, veth_g_;
  bool made_ = false;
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
  auto log_page = guest->call("share.log", json::Object{{"session_id", json::Value(session)}, {"filter", json::Value("all")}});
  const json::Value* intact = at(log_page, {"result", "intact"});
  EXPECT_TRUE(intact && intact->if_bool() && *intact->if_bool()) << json::to_text(log_page);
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
// beside the rest. A session on two services as far as `stage`: the host's agent made, the
// invite joined, and for "reviewing" and "open" the number confirmed on both sides.
class ShareQuietLink : public ShareBetweenServices {
 protected:
  struct Sides {
    std::unique_ptr<WsPipe> host, guest;
    std::string session;
  };
  Sides share_until(std::string_view stage) {
    Sides s{host_.connect(), guest_.connect(), ""};
    json::Object spec{{"provider", json::Value("claude")}, {"cwd", json::Value(host_.project().string())},
                      {"mode", json::Value("ask")}};
    auto made = s.host->call("agents.create", json::Object{{"spec", json::Value(std::move(spec))},
                                                           {"prompt", json::Value(nullptr)},
                                                           {"client_request_id", json::Value("c1")}});
    const std::string agent = text_at(made, {"result", "id"});
    auto invited = s.host->call("share.invite", json::Object{{"agent_id", json::Value(agent)},
                                                             {"grants", off_grants()},
                                                             {"duration", json::Value("hour")}});
    const std::string uri = text_at(invited, {"result", "invite", "uri"});
    if (uri.empty()) throw std::runtime_error("no invite: " + json::to_text(invited));
    auto joined = s.guest->call("share.join", json::Object{{"invite", json::Value(uri)}});
    s.session = text_at(joined, {"result", "session_id"});
    if (s.session.empty()) throw std::runtime_error("no join: " + json::to_text(joined));
    if (!s.host->wait_for([](const json::Value& f) { return share_stage(f, "verifying"); }))
      throw std::runtime_error("the host did not verify");
    if (stage == "verifying") return s;
    verify_both(s);
    if (stage == "reviewing") return s;
    accept(s);
    return s;
  }
  void verify_both(Sides& s) {
    const json::Value yes = json::Object{{"matches", json::Value(true)}, {"remember", json::Value(false)}};
    for (auto* side : {s.host.get(), s.guest.get()}) {
      auto verified = side->call("share.verify", yes);
      ASSERT_EQ(text_at(verified, {"kind"}), "response") << json::to_text(verified);
    }
    ASSERT_TRUE(s.guest->wait_for([](const json::Value& f) { return share_stage(f, "reviewing"); }, 0, 30s))
        << s.guest->dump();
  }
  void accept(Sides& s) {
    auto accepted = s.guest->call("share.accept", json::Object{{"rules_version", json::Value(1)}, {"grants", off_grants()}});
    ASSERT_EQ(text_at(accepted, {"kind"}), "response") << json::to_text(accepted);
    for (auto* side : {s.host.get(), s.guest.get()})
      ASSERT_TRUE(side->wait_for([](const json::Value& f) { return share_stage(f, "open"); }, 0, 30s)) << side->dump();
  }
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
  static std::string log_page(WsPipe& side, const std::string& session) {
    return json::to_text(
        side.call("share.log", json::Object{{"session_id", json::Value(session)}, {"filter", json::Value("all")}}));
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
    const std::string page = log_page(*side, s.session);
    EXPECT_EQ(page.find("link_lost"), std::string::npos) << page;
    EXPECT_EQ(page.find("link_back"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace yw::e2e
