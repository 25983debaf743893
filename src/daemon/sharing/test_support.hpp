// test_support.hpp: the sharing tests' two computers: two share managers, each with its own
// store, hub and peer endpoint, in a network namespace of the test's own with private
// addresses, as two computers on one network meet; and a host and a guest of the test's own
// that speak the wire themselves.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <utility>

#include "core/temp_dir.hpp"
#include "core/test_log.hpp"
#include "core/test_network.hpp"
#include "daemon/sharing/manager.hpp"
#include "p2p/links.hpp"
#include "p2p/peer_stream.hpp"
#include "daemon/test_support.hpp"
#include "protocol/event.hpp"
#include "share/frame.hpp"
#include "share/log.hpp"
#include "share/sas.hpp"
#include "store/internal/state.hpp"

namespace yw::daemon::sharing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ShareEndReason;
using protocol::ShareStage;
using protocol::Where;

inline void sh(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error(command + " failed");
}

// UDP between the two dropped in the test's namespace, and let through again.
struct UdpCut {
  UdpCut() {
    sh("nft add table inet ywshare && "
       "nft add chain inet ywshare out '{ type filter hook output priority 0; }' && "
       "nft add rule inet ywshare out meta l4proto udp drop");
  }
  ~UdpCut() { lift(); }
  void lift() {
    if (std::exchange(lifted_, true)) return;
    sh("nft delete table inet ywshare");
  }

 private:
  bool lifted_ = false;
};

// The two computers' network, in a namespace of the test's own: a veth pair holding 10.77.0.1
// and 10.77.0.2.
inline constexpr const char* kTwoComputers =
    "ip link set lo up && ip link add yws0 type veth peer name yws1 && ip addr add 10.77.0.1/24 dev yws0 && "
    "ip addr add 10.77.0.2/24 dev yws1 && ip link set yws0 up && ip link set yws1 up";

struct Computer;
inline Task<void> record_events(Hub::Subscription sub, Computer* c, std::shared_ptr<bool> listening);

struct Computer {
  yw::testing::TempDir dir;
  std::optional<store::Store> store;
  Hub hub;
  std::optional<peer::Endpoint> endpoint;
  std::optional<peer::Router> router;
  std::shared_ptr<ShareManager> manager;
  std::vector<protocol::Event> events;
  std::shared_ptr<bool> listening = std::make_shared<bool>(true);
  std::shared_ptr<bool> recorded_all = std::make_shared<bool>(false);  // the recorder ended
};

inline Task<void> record_events(Hub::Subscription sub, Computer* c, std::shared_ptr<bool> listening) {
  for (;;) {
    auto got = co_await sub.receive();
    if (!*listening || !std::holds_alternative<HubItem>(got)) co_return;
    c->events.push_back(*std::get<HubItem>(got).event);
  }
}

inline peer::Endpoint bind_endpoint(asio::io_context& io, netmon::IpAddr ip) {
  peer::IpConfig at{ip, 0, 0, 0, true, false};
  auto builder = peer::Builder().default_crypto_provider().transports({at}).alpns({std::string(kAlpn)});
  return testing::finish(io, [](peer::Builder b) -> Task<peer::Endpoint> {
    auto e = co_await peer::Endpoint::bind(std::move(b));
    if (!e) throw std::runtime_error(e.error().to_string());
    co_return std::move(*e);
  }(std::move(builder)));
}

// A host of the test's own: it answers a join with whatever `answer` makes, then waits for
// the guest's next frame (its reveal, or the end of the stream).
struct ScriptedHost final : peer::AlpnHandler {
  std::function<protocol::Wire()> answer;
  std::string debug() const override { return "ScriptedHost"; }
  Task<std::expected<void, peer::AcceptError>> handle(peer::Connection connection) override {
    auto stream = co_await connection.accept_bi();
    if (stream) {
      p2p::PeerSink sink(stream->first);
      p2p::PeerSource source(stream->second);
      auto join = co_await yw::share::first_frame(source);
      if (join) {
        const protocol::Wire reply = answer();
        auto sent = co_await yw::share::send_frame(sink, reply);
        if (sent) (void)co_await yw::share::read_frame(source, yw::share::kHandshakeLimit);
      }
    }
    co_return std::expected<void, peer::AcceptError>{};
  }
};

// A joining computer of the test's own on the raw wire: `talk` has the one stream and says
// what it saw.
using Talk = std::function<Task<std::string>(p2p::PeerSink&, p2p::PeerSource&)>;
inline Task<std::string> raw_guest(peer::Endpoint e, peer::EndpointAddress to, Talk talk) {
  auto c = co_await e.connect(std::move(to), std::string(kAlpn));
  if (!c) co_return "no connection";
  auto s = co_await c->open_bi();
  if (!s) co_return "no stream";
  p2p::PeerSink sink(s->first);
  p2p::PeerSource source(s->second);
  co_return co_await talk(sink, source);
}

// The store's clock, pinned to a value the test moves.
inline std::shared_ptr<std::atomic<std::int64_t>> pin_clock(store::Store& store) {
  auto at = std::make_shared<std::atomic<std::int64_t>>(store.now());
  store::internal::Access::state(store).clock = [at] { return at->load(); };
  return at;
}

// What the sharing tests catch of the log: the manager's debug lines.
inline constexpr std::string_view kShareLogFilter = "warn,yarro_wells::share::manager=debug";

class ShareManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (::getenv("CI")) FAIL() << "the sharing tests need root for their network namespace";
      GTEST_SKIP() << "NOT RUN: the sharing tests need root for their network namespace";
    }
    net_.emplace(kTwoComputers);
    host_ = make_computer("Desk", netmon::IpAddr::v4(10, 77, 0, 1));
    guest_ = make_computer("Laptop", netmon::IpAddr::v4(10, 77, 0, 2));
    folder_ = host_->dir / "project";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (scripted_router_) run([](peer::Router r) -> Task<void> { co_await r.shutdown(); }(*scripted_router_));
    if (scripted_endpoint_) run([](peer::Endpoint e) -> Task<void> { co_await e.close(); }(*scripted_endpoint_));
    // Everything that runs for a computer ends before its store and folder go: the router, the
    // manager's tasks (the stop waits for them), the endpoint, and the recorder, which ends at
    // the next event it hears.
    for (auto* c : {host_.get(), guest_.get()}) {
      if (!c) continue;
      *c->listening = false;
      if (c->router) run([](peer::Router r) -> Task<void> { co_await r.shutdown(); }(*c->router));
      if (c->manager) run(c->manager->stop());
      if (c->endpoint) run([](peer::Endpoint e) -> Task<void> { co_await e.close(); }(*c->endpoint));
      c->manager.reset();
      c->hub.publish(protocol::Event(protocol::event::ShareChanged{}));
    }
    EXPECT_TRUE(until([&] { return (!host_ || *host_->recorded_all) && (!guest_ || *guest_->recorded_all); }));
    host_.reset();
    guest_.reset();
    net_.reset();
  }

  std::unique_ptr<Computer> make_computer(const std::string& name, netmon::IpAddr ip) {
    auto c = std::make_unique<Computer>();
    c->store.emplace(*store::Store::open(c->dir / "yarro-wells.db"));
    c->endpoint = bind_endpoint(io_, ip);
    Times times;
    times.tick = 100ms;
    times.close_delay = 100ms;
    c->manager = ShareManager::create(asio::make_strand(io_), *c->endpoint, name, *c->store, c->hub, times);
    peer::RouterBuilder routes(*c->endpoint);
    routes.register_alpn(std::string(kAlpn), c->manager->alpn_handler());
    c->router = peer::Router::spawn(asio::make_strand(io_), std::move(routes));
    c->manager->spawn_tasks();
    // Every share_changed the computer publishes, for the order of its changes.
    asio::co_spawn(io_, record_events(c->hub.subscribe(), c.get(), c->listening),
                   [ended = c->recorded_all](std::exception_ptr) { *ended = true; });
    return c;
  }

  template <class T>
  T run(Task<T> task) {
    return testing::finish(io_, std::move(task));
  }
  void settle(std::chrono::milliseconds ms) {
    io_.restart();
    io_.run_for(ms);
  }
  // Runs the loop until `ready` holds, for at most 30 seconds.
  template <class F>
  bool until(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      settle(20ms);
    }
    return true;
  }
  std::optional<protocol::ShareState> state(Computer& c) { return run(c.manager->state()); }
  ShareStage stage(Computer& c) {
    auto s = state(c);
    return s ? s->stage : ShareStage::kInviting;
  }

  // `c` ends as the other computer told it, for `reason`, rather than taking the closed link
  // for a lost one.
  void expect_ended_from_there(Computer& c, ShareEndReason reason) {
    ASSERT_TRUE(until([&] { return stage(c) == ShareStage::kEnded; })) << "connected: " << state(c)->link.connected;
    EXPECT_EQ(state(c)->ended, reason);
    EXPECT_EQ(state(c)->ended_by, Where::kThere);
  }

  protocol::AgentSummary agent() {
    protocol::AgentSummary a;
    a.id = "agent-1";
    a.title = "Fix the tests";
    a.cwd = folder_.string();
    return a;
  }
  protocol::ShareState invite(Computer& c) {
    auto made = run(c.manager->invite(protocol::ShareInvite{.agent_id = "agent-1"}, agent(), true));
    if (!made) throw std::runtime_error(made.error().message());
    return *made;
  }
  Result<protocol::ShareState> join(const std::string& uri) { return run(guest_->manager->join(uri, true)); }

  // Joins, confirms the number on both sides and accepts: both open.
  std::string open_session() {
    const auto invited = invite(*host_);
    auto joined = join(invited.invite->uri);
    if (!joined) throw std::runtime_error(joined.error().message());
    EXPECT_TRUE(until([&] { return stage(*host_) == ShareStage::kVerifying; }));
    EXPECT_TRUE(run(guest_->manager->verify({.matches = true})));
    EXPECT_TRUE(run(host_->manager->verify({.matches = true})));
    EXPECT_TRUE(until([&] { return stage(*guest_) == ShareStage::kReviewing; }));
    auto accepted = run(guest_->manager->accept({.rules_version = state(*guest_)->rules.version}));
    EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().message());
    EXPECT_TRUE(until([&] { return stage(*guest_) == ShareStage::kOpen && stage(*host_) == ShareStage::kOpen; }));
    return joined->session_id;
  }

  // An item of the host's shared agent, stored and published as its actor does.
  void host_item(const std::string& id, protocol::ItemKind kind) {
    protocol::TimelineItem item{.id = id, .agent_id = "agent-1", .created_at = 1, .updated_at = 1, .kind = std::move(kind)};
    auto top = host_->store->max_timeline_seq("agent-1");
    item.seq = static_cast<std::uint64_t>(*top) + 1;
    item.pos = item.seq;
    ASSERT_TRUE(host_->store->upsert_timeline_item(item));
    host_->hub.publish("agent-1", protocol::Event(protocol::event::Timeline{.agent_id = "agent-1", .items = {item}}));
  }
  std::vector<protocol::TimelineItem> chat(const std::string& id) {
    auto items = guest_->store->all_timeline_items(id);
    return items ? *items : std::vector<protocol::TimelineItem>{};
  }
  // A busy turn: the host's agent says "step 1" … "step `count`", each message relayed as it is
  // stored. Their texts, in order.
  std::vector<std::string> say_steps(int count) {
    std::vector<std::string> said;
    auto top = host_->store->max_timeline_seq("agent-1");
    if (!top) return said;
    for (int n = 1; n <= count; ++n) {
      const auto seq = static_cast<std::uint64_t>(*top + n);
      protocol::TimelineItem item{.id = "m" + std::to_string(n), .agent_id = "agent-1", .seq = seq, .pos = seq,
                                  .created_at = 1, .updated_at = 1,
                                  .kind = protocol::item::AssistantMessage{.text = "step " + std::to_string(n)}};
      if (!host_->store->upsert_timeline_item(item)) return said;
      run(host_->manager->relay_items("agent-1", {item}));
      said.push_back("step " + std::to_string(n));
    }
    return said;
  }
  // The texts of the agent's messages in the guest's chat, in order.
  std::vector<std::string> replies(const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& item : chat(chat_id))
      if (const auto* reply = std::get_if<protocol::item::AssistantMessage>(&item.kind)) out.push_back(reply->text);
    return out;
  }
  std::vector<std::string> log_events(Computer& c, const std::string& session_id) {
    std::vector<std::string> out;
    auto rows = c.store->share_log_entries(session_id);
    if (!rows) return out;
    for (const auto& row : *rows) out.push_back(row.origin + ":" + row.event);
    return out;
  }

  // A host of the test's own on the host's address; its invite carries any code.
  std::string scripted_invite(std::shared_ptr<ScriptedHost> handler) {
    scripted_endpoint_ = bind_endpoint(io_, netmon::IpAddr::v4(10, 77, 0, 1));
    peer::RouterBuilder routes(*scripted_endpoint_);
    routes.register_alpn(std::string(kAlpn), std::move(handler));
    scripted_router_ = peer::Router::spawn(asio::make_strand(io_), std::move(routes));
    return p2p::share_invite_uri("ABCDEFGH", "Desk", scripted_endpoint_->addr());
  }

  asio::io_context io_;
  std::optional<peer::Endpoint> scripted_endpoint_;
  std::optional<peer::Router> scripted_router_;
  std::optional<yw::testing::OwnNetwork> net_;
  std::unique_ptr<Computer> host_, guest_;
  fs::path folder_;
};

}  // namespace yw::daemon::sharing
