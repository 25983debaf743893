// Two share managers, each with its own store, hub and peer endpoint, in a network namespace
// of the test's own with private addresses, as two computers on one network meet: the
// handshake on both sides, the session's stages, the relay of the host's conversation, the
// loss and resume of the link, the ends, and the refusals a joining computer can get.
#include "daemon/sharing/manager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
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
#include <fstream>
#include <filesystem>
#include <functional>

#include "core/log.hpp"
#include "p2p/links.hpp"
#include "p2p/peer_stream.hpp"
#include "daemon/test_support.hpp"
#include "protocol/event.hpp"
#include "share/frame.hpp"
#include "share/log.hpp"
#include "share/sas.hpp"
#include "store/internal/state.hpp"

namespace yw::daemon::sharing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ShareEndReason;
using protocol::ShareStage;
using protocol::Where;

void sh(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error(command + " failed");
}

// The calling thread moves into a fresh network namespace with a veth pair holding 10.77.0.1
// and 10.77.0.2, and comes back when the object goes; the namespace goes with its
// last socket.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("cannot make a network namespace");
    try {
      sh("ip link set lo up && ip link add yws0 type veth peer name yws1 && ip addr add 10.77.0.1/24 dev yws0 && "
         "ip addr add 10.77.0.2/24 dev yws1 && ip link set yws0 up && ip link set yws1 up");
    } catch (...) {
      leave();
      throw;
    }
  }
  ~PrivateNetwork() { leave(); }

  void leave() {
    if (original_ < 0) return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
    original_ = -1;
  }

 private:
  int original_ = -1;
};

struct Computer;
Task<void> record_events(Hub::Subscription sub, Computer* c, std::shared_ptr<bool> listening);

struct Computer {
  fs::path dir;
  std::optional<store::Store> store;
  Hub hub;
  std::optional<peer::Endpoint> endpoint;
  std::optional<peer::Router> router;
  std::shared_ptr<ShareManager> manager;
  std::vector<protocol::Event> events;
  std::shared_ptr<bool> listening = std::make_shared<bool>(true);
};

Task<void> record_events(Hub::Subscription sub, Computer* c, std::shared_ptr<bool> listening) {
  for (;;) {
    auto got = co_await sub.receive();
    if (!*listening || !std::holds_alternative<HubItem>(got)) co_return;
    c->events.push_back(*std::get<HubItem>(got).event);
  }
}

peer::Endpoint bind_endpoint(asio::io_context& io, netmon::IpAddr ip) {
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
Task<std::string> raw_guest(peer::Endpoint e, peer::EndpointAddress to, Talk talk) {
  auto c = co_await e.connect(std::move(to), std::string(kAlpn));
  if (!c) co_return "no connection";
  auto s = co_await c->open_bi();
  if (!s) co_return "no stream";
  p2p::PeerSink sink(s->first);
  p2p::PeerSource source(s->second);
  co_return co_await talk(sink, source);
}

// The store's clock, pinned to a value the test moves.
std::shared_ptr<std::atomic<std::int64_t>> pin_clock(store::Store& store) {
  auto at = std::make_shared<std::atomic<std::int64_t>>(store.now());
  store::internal::Access::state(store).clock = [at] { return at->load(); };
  return at;
}

// The process's log in a file while it lives, with the manager's debug lines.
struct LogCapture {
  fs::path file;
  explicit LogCapture(fs::path where) : file(std::move(where)) {
    ::setenv("YW_LOG", "warn,yarro_wells::share::manager=debug", 1);
    if (!log::init_file(file, 1 << 22, 1)) throw std::runtime_error("cannot capture the log");
  }
  ~LogCapture() {
    log::init_discard();
    ::unsetenv("YW_LOG");
  }
  std::string text() const {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::size_t count(std::string_view text) const {
    const std::string all = this->text();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

class ShareManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (::getenv("CI")) FAIL() << "the sharing tests need root for their network namespace";
      GTEST_SKIP() << "NOT RUN: the sharing tests need root for their network namespace";
    }
    net_.emplace();
    host_ = make_computer("Desk", netmon::IpAddr::v4(10, 77, 0, 1));
    guest_ = make_computer("Laptop", netmon::IpAddr::v4(10, 77, 0, 2));
    folder_ = host_->dir / "project";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    if (scripted_router_) run([](peer::Router r) -> Task<void> { co_await r.shutdown(); }(*scripted_router_));
    if (scripted_endpoint_) run([](peer::Endpoint e) -> Task<void> { co_await e.close(); }(*scripted_endpoint_));
    for (auto* c : {host_.get(), guest_.get()}) {
      if (!c) continue;
      *c->listening = false;
      if (c->router) run([](peer::Router r) -> Task<void> { co_await r.shutdown(); }(*c->router));
      if (c->endpoint) run([](peer::Endpoint e) -> Task<void> { co_await e.close(); }(*c->endpoint));
      c->manager.reset();
    }
    settle(200ms);
    for (auto* c : {host_.get(), guest_.get()})
      if (c) fs::remove_all(c->dir);
    host_.reset();
    guest_.reset();
    net_.reset();
  }

  std::unique_ptr<Computer> make_computer(const std::string& name, netmon::IpAddr ip) {
    auto c = std::make_unique<Computer>();
    std::string pattern = (fs::temp_directory_path() / "yw-share-XXXXXX").string();
    c->dir = ::mkdtemp(pattern.data());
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
    asio::co_spawn(io_, record_events(c->hub.subscribe(), c.get(), c->listening), asio::detached);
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
  ShareStage stage(Computer& c) {
    auto s = c.manager->state();
    return s ? s->stage : ShareStage::kInviting;
  }

  protocol::AgentSummary agent() {
    protocol::AgentSummary a;
    a.id = "agent-1";
    a.title = "Fix the tests";
    a.cwd = folder_.string();
    return a;
  }
  protocol::ShareState invite(Computer& c) {
    auto made = c.manager->invite(protocol::ShareInvite{.agent_id = "agent-1"}, agent(), true);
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
    EXPECT_TRUE(guest_->manager->verify({.matches = true}));
    EXPECT_TRUE(host_->manager->verify({.matches = true}));
    EXPECT_TRUE(until([&] { return stage(*guest_) == ShareStage::kReviewing; }));
    auto accepted = guest_->manager->accept({.rules_version = guest_->manager->state()->rules.version});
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
  std::optional<PrivateNetwork> net_;
  std::unique_ptr<Computer> host_, guest_;
  fs::path folder_;
};

TEST_F(ShareManagerTest, TwoComputersShareFromInviteToEndThroughALostLink) {
  const auto invited = invite(*host_);
  ASSERT_TRUE(invited.invite);
  EXPECT_EQ(invited.stage, ShareStage::kInviting);
  auto joined = join(invited.invite->uri);
  ASSERT_TRUE(joined) << joined.error().message();
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kVerifying; }));
  // The same twelve digits on both screens, and the same session id.
  ASSERT_TRUE(joined->sas);
  EXPECT_EQ(joined->sas->size(), 14u);
  EXPECT_EQ(host_->manager->state()->sas, joined->sas);
  EXPECT_EQ(host_->manager->state()->session_id, joined->session_id);
  EXPECT_EQ(host_->manager->state()->peer->claimed_name, "Laptop");
  EXPECT_EQ(joined->peer->claimed_name, "Desk");

  // The host's own confirmation alone sends nothing; the guest's `verified` brings the offer.
  ASSERT_TRUE(host_->manager->verify({.matches = true}));
  settle(200ms);
  EXPECT_EQ(stage(*guest_), ShareStage::kVerifying);
  ASSERT_TRUE(guest_->manager->verify({.matches = true}));
  ASSERT_TRUE(until([&] { return stage(*guest_) == ShareStage::kReviewing; }));
  EXPECT_EQ(guest_->manager->state()->host_folder, "project");
  EXPECT_EQ(guest_->manager->state()->agent_there->name, "Fix the tests");
  // A guest asking for more than viewing is refused before anything is sent.
  protocol::ShareAccept wider{.rules_version = 1};
  wider.grants.read = protocol::Level::kAsk;
  EXPECT_EQ(guest_->manager->accept(wider).error().message(), "this computer can join as a viewer");
  ASSERT_TRUE(guest_->manager->accept({.rules_version = 1}));
  ASSERT_TRUE(until([&] { return stage(*guest_) == ShareStage::kOpen && stage(*host_) == ShareStage::kOpen; }));
  const std::string id = joined->session_id;
  const std::string chat_id = "share-" + id;
  EXPECT_EQ(guest_->manager->state()->agent_id, chat_id);

  // The conversation: what the person typed and the finished reply travel; a streaming reply,
  // a tool call and a routine's message do not.
  host_item("u1", protocol::item::UserMessage{.text = "Run\r the\ttests"});
  host_item("a1", protocol::item::AssistantMessage{.text = "Running", .streaming = true});
  host_item("t1", protocol::item::Reasoning{.text = "thinking"});
  host_item("j1", protocol::item::UserMessage{.text = "nightly", .source = "job:1"});
  host_item("a1", protocol::item::AssistantMessage{.text = "All 12 pass", .streaming = false});
  ASSERT_TRUE(until([&] { return chat(chat_id).size() == 2; }));
  auto items = chat(chat_id);
  EXPECT_EQ(std::get<protocol::item::UserMessage>(items[0].kind).text, "Run the\ttests");
  EXPECT_EQ(std::get<protocol::item::AssistantMessage>(items[1].kind).text, "All 12 pass");
  // Read through the timeline methods' test.
  EXPECT_TRUE(*ShareManager::shared_chat(*guest_->store, chat_id));
  EXPECT_FALSE(*ShareManager::shared_chat(*host_->store, chat_id));

  // The link is cut; the guest dials again and both logs learn of the loss and the return.
  ASSERT_TRUE(host_->manager->close_link("test cut"));
  ASSERT_TRUE(until([&] { return !guest_->manager->state()->link.connected; }));
  ASSERT_TRUE(until([&] {
    return guest_->manager->state()->link.connected && host_->manager->state()->link.connected;
  }));
  host_item("u2", protocol::item::UserMessage{.text = "And lint"});
  ASSERT_TRUE(until([&] { return chat(chat_id).size() == 3; }));
  // Each side's lines reach the other: both logs hold both computers' losses and returns,
  // and both chains are whole.
  ASSERT_TRUE(until([&] {
    auto h = log_events(*host_, id), g = log_events(*guest_, id);
    auto has = [](const auto& v, const std::string& e) { return std::find(v.begin(), v.end(), e) != v.end(); };
    return has(h, "guest:link_back") && has(g, "host:link_back") && has(h, "host:link_back") && has(g, "guest:link_back");
  }));
  for (auto* c : {host_.get(), guest_.get()}) {
    auto page = c->manager->read_log({.session_id = id});
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->intact);
  }
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);

  // The guest ends it; the host hears `bye` and both stay shown until dismissed.
  ASSERT_TRUE(guest_->manager->end_now());
  EXPECT_EQ(guest_->manager->state()->ended, ShareEndReason::kEnded);
  EXPECT_EQ(guest_->manager->state()->ended_by, Where::kHere);
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kEnded; }));
  EXPECT_EQ(host_->manager->state()->ended, ShareEndReason::kEnded);
  EXPECT_EQ(host_->manager->state()->ended_by, Where::kThere);
  EXPECT_EQ(host_->manager->invite({.agent_id = "agent-1"}, agent(), true).error().message(),
            "dismiss the previous shared session first");
  ASSERT_TRUE(guest_->manager->dismiss());
  EXPECT_FALSE(guest_->manager->state());
  EXPECT_TRUE(*ShareManager::shared_chat(*guest_->store, chat_id));  // still readable
  EXPECT_EQ(chat(chat_id).size(), 3u);
}

TEST_F(ShareManagerTest, WrongCodesAreRefusedThenTheInviteIsLocked) {
  const auto invited = invite(*host_);
  auto parsed = p2p::parse_share_invite(invited.invite->uri);
  ASSERT_TRUE(parsed);
  const std::string wrong = p2p::share_invite_uri("ZZZZZZZZ", parsed->name, parsed->address);
  for (int i = 0; i < 5; ++i) {
    auto refused = join(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "shared invitation refused: BadCode") << i;
    EXPECT_FALSE(guest_->manager->state());  // a failed join leaves no session
  }
  // Locked now: even the right code is turned away for the moment.
  auto locked = join(invited.invite->uri);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "shared invitation refused: RateLimited");
  EXPECT_EQ(stage(*host_), ShareStage::kInviting);
}

// A joining computer speaking another protocol version, through the raw wire.
TEST_F(ShareManagerTest, ASecondProtocolVersionIsIncompatibleAndTheInviteStaysUsable) {
  const auto invited = invite(*host_);
  auto parsed = p2p::parse_share_invite(invited.invite->uri);
  ASSERT_TRUE(parsed);
  auto answer = run(raw_guest(*guest_->endpoint, parsed->address,
                              [](p2p::PeerSink& sink, p2p::PeerSource& source) -> Task<std::string> {
    const protocol::Wire join = protocol::wire::Join{.protocol = 2, .code = "ABCDEFGH"};
    auto sent = co_await yw::share::send_frame(sink, join);
    if (!sent) co_return "not sent";
    auto got = co_await yw::share::read_frame(source, yw::share::kHandshakeLimit);
    if (!got || !*got) co_return "no answer";
    std::string word(protocol::wire_word(**got));
    const auto* rejected = std::get_if<protocol::wire::Rejected>(&**got);
    if (rejected && rejected->reason == protocol::ShareRejectReason::kIncompatible) word += " incompatible";
    co_return word;
  }));
  EXPECT_EQ(answer, "rejected incompatible");
  auto joined = join(invited.invite->uri);
  EXPECT_TRUE(joined) << joined.error().message();
}

TEST_F(ShareManagerTest, ADifferentNumberBlocksTheOtherComputerAndEndsBothSides) {
  const auto invited = invite(*host_);
  ASSERT_TRUE(join(invited.invite->uri));
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kVerifying; }));
  ASSERT_TRUE(guest_->manager->verify({.matches = false}));
  EXPECT_EQ(guest_->manager->state()->ended, ShareEndReason::kMismatch);
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kEnded; }));
  EXPECT_EQ(host_->manager->state()->ended, ShareEndReason::kMismatch);
  EXPECT_EQ(host_->manager->state()->ended_by, Where::kThere);
  // The guest blocked the host: a new invite from it stops after the challenge.
  ASSERT_TRUE(host_->manager->dismiss());
  ASSERT_TRUE(guest_->manager->dismiss());
  const auto again = invite(*host_);
  auto blocked = join(again.invite->uri);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "this computer is blocked");
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kEnded; }));
  EXPECT_EQ(host_->manager->state()->ended, ShareEndReason::kInviteClosed);
}

TEST_F(ShareManagerTest, BlockingTheGuestOfAnOpenSessionEndsItRefused) {
  const std::string id = open_session();
  const std::string guest_key = host_->manager->state()->peer->key;
  auto peers = host_->manager->update_peer({.key = guest_key, .blocked = true});
  ASSERT_TRUE(peers);
  EXPECT_EQ(host_->manager->state()->ended, ShareEndReason::kRefused);
  EXPECT_EQ(host_->manager->state()->ended_by, Where::kHere);
  ASSERT_TRUE(until([&] { return stage(*guest_) == ShareStage::kEnded; }));
  EXPECT_EQ(guest_->manager->state()->ended, ShareEndReason::kRefused);
  EXPECT_EQ(guest_->manager->state()->ended_by, Where::kThere);
  // The host wrote its end before the bye left.
  auto events = log_events(*host_, id);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(std::find(events.begin(), events.end(), "host:ended"), events.end());
}

// A guest of the test's own joins, then sends a prompt on the link. The session only lets the
// guest watch: the host takes no prompt, answers nothing, and ends the session refused.
TEST_F(ShareManagerTest, APromptFromTheGuestEndsTheSessionRefused) {
  LogCapture log(host_->dir / "share.log");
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
    if (next && *next) co_return std::string(protocol::wire_word(**next));
    co_return "closed";
  }));
  EXPECT_EQ(answer, "closed");
  ASSERT_TRUE(until([&] { return stage(*host_) == ShareStage::kEnded; }));
  EXPECT_EQ(host_->manager->state()->ended, ShareEndReason::kRefused);
  EXPECT_FALSE(host_->manager->state()->ended_by);
  EXPECT_EQ(log.count("shared session frame refused: unexpected frame for this shared session stage"), 1u) << log.text();
}

// The guest checks the host's answer field by field, in order; each wrong one is refused with
// its own text and leaves no session behind.
TEST_F(ShareManagerTest, TheGuestRefusesEachWrongFieldOfTheChallenge) {
  auto host = std::make_shared<ScriptedHost>();
  const std::string uri = scripted_invite(host);
  const peer::SecretKey& computer = scripted_endpoint_->secret_key();
  const auto session = peer::SecretKey::generate();
  const yw::share::Bytes32 session_key = session.public_key().bytes();
  yw::share::Bytes32 nonce{};
  nonce.fill(7);
  const protocol::wire::Challenge whole{.session_id = "s-1",
                                        .nonce = yw::share::encode_hex(nonce),
                                        .name = "Desk",
                                        .session_key = yw::share::encode_hex(session_key),
                                        .session_sig = yw::share::sign_session_key(computer, session_key)};
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const auto other = peer::SecretKey::generate();
  using C = protocol::wire::Challenge;
  struct Case {
    const char* what;
    std::function<protocol::Wire(C)> change;
    std::string error;  // empty: the guest goes on to verifying
  };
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
    fresh.session_id = "s-" + std::to_string(++n);
    host->answer = [&c, fresh] { return c.change(fresh); };
    auto joined = join(uri);
    if (c.error.empty()) {
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(joined->stage, ShareStage::kVerifying);
      EXPECT_EQ(joined->peer->claimed_name, "Desk");
      ASSERT_TRUE(guest_->manager->end_now());
      ASSERT_TRUE(guest_->manager->dismiss());
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().message(), c.error);
      EXPECT_FALSE(guest_->manager->state());
    }
  }
}

// The host takes a resume whose time is at most 30 seconds from its own clock, either way.
TEST_F(ShareManagerTest, AResumeIsTakenWithinThirtySecondsOfTheHostsClock) {
  LogCapture log(host_->dir / "share.log");
  open_session();
  auto host_clock = pin_clock(*host_->store);
  auto guest_clock = pin_clock(*guest_->store);
  const auto connected = [&](bool up) {
    return guest_->manager->state()->link.connected == up && host_->manager->state()->link.connected == up;
  };
  struct Case {
    std::int64_t guest_ahead_ms;
    bool resumes;
  };
  const Case cases[] = {{30'001, false}, {30'000, true}, {-30'001, false}, {-30'000, true}, {0, true}};
  std::int64_t base = host_clock->load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest_ahead_ms);
    // Far enough on that every case's times are above the last accepted one.
    base += 100'000;
    host_clock->store(base);
    guest_clock->store(base + c.guest_ahead_ms);
    const std::size_t seen = guest_->events.size();
    ASSERT_TRUE(host_->manager->close_link("test cut"));
    // The loss as the guest published it: a quick resume may already have ended it.
    ASSERT_TRUE(until([&] {
      return std::any_of(guest_->events.begin() + static_cast<std::ptrdiff_t>(seen), guest_->events.end(),
                         [](const protocol::Event& e) {
                           const auto* changed = std::get_if<protocol::event::ShareChanged>(&e.body);
                           return changed && changed->share && !changed->share->link.connected;
                         });
    }));
    if (c.resumes) {
      ASSERT_TRUE(until([&] { return connected(true); }));
      continue;
    }
    const std::size_t stale = log.count("shared session admission ended: stale shared resume");
    ASSERT_TRUE(until([&] { return log.count("shared session admission ended: stale shared resume") > stale; }))
        << log.text();
    EXPECT_TRUE(connected(false));
    // The clocks agree again: the next attempt is taken.
    const std::int64_t later = std::max(host_clock->load(), guest_clock->load());
    host_clock->store(later);
    guest_clock->store(later);
    ASSERT_TRUE(until([&] { return connected(true); }));
    base = later;
  }
  EXPECT_EQ(stage(*host_), ShareStage::kOpen);
  EXPECT_EQ(stage(*guest_), ShareStage::kOpen);
}

}  // namespace
}  // namespace yw::daemon::sharing
