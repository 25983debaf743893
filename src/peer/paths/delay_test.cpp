// Path selection through delayed links: a client and a server in two network namespaces,
// joined by the delay link (tests/fakes/delay_link), which holds back the frames to and from
// each of the server's addresses by a delay of its own. Needs root; in CI it fails without.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "peer/paths/ns_loop.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

using namespace std::chrono_literals;
using test::NsLoop;
using test::sh;

using test::kAlpn;

// The server's addresses, each behind its own delay: two IPv4 networks and one IPv6 one.
// The client is at .1 (2001:db8:54::1) of each.
const std::string kV4a = "10.254.1.2";
const std::string kV4b = "10.254.2.2";
const std::string kV6 = "2001:db8:54::2";

// Two namespaces and the delay link between them.
struct Net {
  std::string client, server;
  std::unique_ptr<yw::testing::Child> link;

  Net() {
    static int counter = 0;
    std::string id = "ywd-" + std::to_string(::getpid() % 100000) + "-" + std::to_string(counter++);
    client = id + "-c";
    server = id + "-s";
    try {
      sh("ip netns add " + client);
      sh("ip netns add " + server);
      link = std::make_unique<yw::testing::Child>(std::vector<std::string>{YW_DELAY_LINK, client, "dl0", server, "dl0"});
      if (auto line = link->read_line(); line != "ready") throw std::runtime_error("delay link: " + line);
      for (auto [ns, host] : {std::pair{client, "1"}, std::pair{server, "2"}}) {
        sh("ip -n " + ns + " link set lo up");
        sh("ip -n " + ns + " link set dl0 up");
        for (auto net : {"10.254.1.", "10.254.2."}) sh("ip -n " + ns + " addr add " + net + host + "/24 dev dl0");
        sh("ip -n " + ns + " addr add 2001:db8:54::" + host + "/64 dev dl0 nodad");
      }
    } catch (...) {
      remove();
      throw;
    }
  }
  ~Net() { remove(); }
  void remove() {
    link.reset();  // its end takes the TAP devices with it
    for (auto& ns : {client, server}) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }

  // The part of a round trip on the way to each server address: the pings of one round reach
  // the server apart. It answers one at a time (slowly, under the sanitizers), and a ping that
  // came while it answered another would wait, adding to that path's round trip.
  static double towards_server(const std::string& ip) { return ip == kV4b ? 0.5 : ip == kV4a ? 4.5 : 8.5; }
  std::map<std::string, double> rtts;
  void set_rtt(const std::string& ip, double ms) {
    rtts[ip] = ms;
    auto to_us = static_cast<long>(std::min(ms, towards_server(ip)) * 1000), rtt_us = static_cast<long>(ms * 1000);
    link->write("delay " + ip + " " + std::to_string(to_us) + " " + std::to_string(rtt_us - to_us) + "\n");
    if (auto line = link->read_line(); line != "ok") throw std::runtime_error("delay link: " + line);
  }
  std::string stats() {
    link->write("stats\n");
    return link->read_line();
  }
  // Nothing reaches or leaves the server's address `ip` any more.
  void cut(const std::string& ip) {
    auto nft = "ip netns exec " + server + " nft ";
    sh(nft + "add table ip cut");
    for (auto [hook, dir] : {std::pair{"input", "daddr"}, std::pair{"output", "saddr"}}) {
      sh(nft + "'add chain ip cut " + hook + " { type filter hook " + hook + " priority -10; policy accept; }'");
      sh(nft + "add rule ip cut " + hook + " ip " + dir + " " + ip + " drop");
    }
  }
};

// What the client's path selector was shown, call by call, read from its trace events:
// the round trip of each open path, by the server's address. (Only a client selects.)
class SelectorLog {
 public:
  struct Call {
    double time;  // seconds since the epoch (the log's UTC time, ms)
    std::map<std::string, double> rtt_ms;
  };

  explicit SelectorLog(std::filesystem::path file) : file_(std::move(file)) {
    ::unsetenv("YW_LOG");
    auto ok = log::init_file(file_, 64 << 20, 1, "warn,yw_peer::socket::biased_rtt_path_selector=trace,yw_peer::events::path=debug");
    if (!ok) throw std::runtime_error("cannot log to " + file_.string());
  }
  ~SelectorLog() { log::init_discard(); }

  const std::vector<Call>& calls() {
    std::ifstream in(file_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      if (line.find("yw_peer::events::path::selected:") != std::string::npos) ++switches_;
      if (line.find("biased_rtt_path_selector:") == std::string::npos) continue;
      if (line.find("dumping path RTTs") != std::string::npos) {
        calls_.push_back(Call{seconds(line), {}});
        continue;
      }
      auto path = field(line, "network_path"), rtt = field(line, "rtt");
      if (calls_.empty() || path.empty() || rtt.empty()) continue;
      // 10.254.1.2:4711 or [2001:db8:54::2]:4711
      auto ip = path[0] == '[' ? path.substr(1, path.find(']') - 1) : path.substr(0, path.rfind(':'));
      calls_.back().rtt_ms[ip] = std::stod(rtt) / 1e6;
    }
    return calls_;
  }

  // The time of the first call since `mark` that saw `ip` at `at_most` ms or less, once the
  // call after it has begun (so the decision it led to is made).
  std::optional<double> saw(const std::string& ip, double at_most) {
    auto& all = calls();
    for (std::size_t i = first_; i + 1 < all.size(); ++i)
      if (auto it = all[i].rtt_ms.find(ip); it != all[i].rtt_ms.end() && it->second <= at_most) return all[i].time;
    return std::nullopt;
  }
  // The latest round trip the selector was given for `ip`.
  double latest(const std::string& ip) {
    auto& all = calls();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (auto r = it->rtt_ms.find(ip); r != it->rtt_ms.end()) return r->second;
    return 1e9;
  }
  // Whether calls have gone on until `time`.
  bool reached(double time) { return !calls().empty() && calls().back().time >= time; }
  // From now on only calls made from here on count.
  void mark() { first_ = calls().size(); }
  // Selections changed so far.
  int switches() {
    calls();
    return switches_;
  }

  std::string last() {
    auto& all = calls();
    if (all.empty()) return "no selection yet";
    std::string out = "last call:";
    for (auto& [ip, ms] : all.back().rtt_ms) out += " " + ip + "=" + std::to_string(ms) + "ms";
    return out;
  }

 private:
  // Seconds since the epoch, the date included, so a run across midnight keeps its order.
  static double seconds(const std::string& line) {  // 2026-12-19T08:05:25.757Z ...
    const std::chrono::year_month_day date{std::chrono::year{std::stoi(line.substr(0, 4))},
                                           std::chrono::month{static_cast<unsigned>(std::stoi(line.substr(5, 2)))},
                                           std::chrono::day{static_cast<unsigned>(std::stoi(line.substr(8, 2)))}};
    const double days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + std::stod(line.substr(11, 2)) * 3600 + std::stod(line.substr(14, 2)) * 60 +
           std::stod(line.substr(17, 6));
  }
  static std::string field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    auto end = line.find(' ', at);
    auto value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (value.ends_with("ns")) value.resize(value.size() - 2);
    return value;
  }

  std::filesystem::path file_;
  std::streamoff offset_ = 0;
  std::vector<Call> calls_;
  std::size_t first_ = 0;
  int switches_ = 0;
};

// Seconds of the selector's calls (log time) for a path to answer about 3 more probes.
constexpr double kSettle = 4;

// Until `done` holds, looking every 20 ms; false after `limit`.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Kept out of the coroutine: g++ 12 rejects the braced list inside one.
Builder direct_builder() {
  IpConfig v6 = IpConfig::v6_any();
  v6.is_required = true;
  return Builder().default_crypto_provider().transports({IpConfig::v4_any(), v6}).alpns({kAlpn}).port_mapping_off(true);
}

Task<std::optional<Endpoint>> bind_direct() { co_return co_await test::bind_or_throw(direct_builder()); }

Task<void> serve(Endpoint e) {
  auto c = co_await test::accept_one(e);
  if (c) co_await test::echo_streams(*c);
}

Task<std::optional<Connection>> dial(Endpoint e, EndpointAddress to) {
  auto c = co_await e.connect(std::move(to), kAlpn);
  if (!c) throw std::runtime_error(c.error().alternate());
  co_return *c;
}

// One stream of `n` random bytes there and back; whether all came back as sent.
Task<bool> echoes(Connection c, std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::mt19937 r(static_cast<unsigned>(n));
  for (auto& b : data) b = static_cast<std::uint8_t>(r());
  auto s = co_await c.open_bi();
  if (!s) co_return false;
  // One await a statement: g++ 12 mishandles awaits inside || chains.
  auto wrote = co_await s->first.write_all(data);
  if (!wrote) co_return false;
  auto finished = co_await s->first.finish();
  if (!finished) co_return false;
  auto back = co_await s->second.read_to_end(n + 1);
  co_return back && *back == data;
}

// A small echo every 5 s until told to stop: the connection never idles into its 30 s time-out,
// and every echo must come back whatever path it takes.
struct Chatter {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, lost{0};
};
Task<void> chatter(Connection c, std::shared_ptr<Chatter> state) {
  for (;;) {
    if (state->stop.load()) co_return;
    state->sent.fetch_add(1);
    bool back = co_await echoes(c, 1024);
    if (!back) state->lost.fetch_add(1);
    co_await test::sleep_ms(5000);
  }
}

// The endpoints' round trips are to show the link's delays, not how long a loaded machine
// keeps their threads waiting for a processor: their loops run at a real-time priority.
Task<void> first_in_line() {
  sched_param prio{};
  prio.sched_priority = 5;
  if (::sched_setscheduler(0, SCHED_FIFO, &prio) != 0) throw std::runtime_error("no real-time priority for the endpoints");
  co_return;
}

// A client and a server endpoint, each on a loop inside its namespace; closed at the end
// whatever the test did, each on its own loop.
struct Ends {
  NsLoop at_client, at_server;
  std::optional<Endpoint> client, server;
  explicit Ends(const Net& net) : at_client(net.client), at_server(net.server) {
    for (auto* loop : {&at_client, &at_server}) loop->start(first_in_line()).get();
    server = at_server.start(bind_direct()).get();
    client = at_client.start(bind_direct()).get();
  }
  ~Ends() { test::close_on_loops(at_client, client, at_server, server); }
};

// The server address the client's watcher shows as selected, or "" for none.
std::string selected(const PathWatcher& w) {
  auto snap = w.current();
  auto* p = snap.selected_path();
  auto* ip = p ? std::get_if<transports::IpPath>(&p->addr) : nullptr;
  return ip ? ip->remote.ip.to_string() : "";
}

// The client dials the server's second IPv4 address; the probes find the other two. Round
// trips are moved only downwards: the probes keep the least of a path's latest 8 round trips,
// so a lower delay counts at its first answer. The link holds its delays to well under 1 ms,
// but under the sanitizers every measured round trip also carries 3 to 5 ms of the endpoints'
// own work, which differs between paths by up to about 2 ms. So each threshold check keeps
// 3 ms or more between the difference and the 5 ms threshold (a path 2 ms better stays, one
// 9 ms better takes over). The bias check takes IPv6 at 10.5 ms against IPv4 at 10 ms: the
// IPv6 path carries the most of that work (its pings reach the server last), on a loaded
// machine 1.5 ms more than IPv4's, so IPv6 at 11.5 ms was measured level with IPv4 after its
// 3 ms bias; at 10.5 ms it is still slower than IPv4, so a selector without the bias fails.
TEST(DelayedLinks, IpV6BiasAndSwitchThresholdHoldOverMeasuredRoundTrips) {
  if (!test::may_run_namespace_tests()) return;
  test::TempDir dir;
  SelectorLog log(dir.path() / "peer.log");
  Net net;
  net.set_rtt(kV4b, 20);
  net.set_rtt(kV4a, 40);
  net.set_rtt(kV6, 40);

  Ends ends(net);
  auto& at_client = ends.at_client;
  auto& at_server = ends.at_server;
  auto& client = ends.client;
  auto& server = ends.server;
  auto served = at_server.start(serve(*server));
  std::uint16_t port = 0;
  for (auto& s : server->bound_sockets())
    if (s.ip.is_v4()) port = s.port;
  EndpointAddress to{server->id(), {TransportAddr(netmon::SocketAddr{*netmon::IpAddr::parse(kV4b), port})}};
  auto conn = at_client.start(dial(*client, to)).get();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(at_client.start(echoes(*conn, 256 << 10)).get()) << "no echo on the first path";
  PathWatcher paths = conn->paths();
  auto talk = std::make_shared<Chatter>();
  auto talking = at_client.start(chatter(*conn, talk));

  // All three measured, and long enough that each has answered the 3 probes a switch needs.
  std::optional<double> first_all;
  auto all_measured = [&] {
    auto& calls = log.calls();
    if (calls.empty()) return false;
    auto& last = calls.back().rtt_ms;
    if (!last.contains(kV4a) || !last.contains(kV4b) || !last.contains(kV6)) return false;
    if (!first_all) first_all = calls.back().time;
    return log.reached(*first_all + kSettle);
  };
  ASSERT_TRUE(wait_for(all_measured, 30s)) << log.last();
  EXPECT_EQ(selected(paths), kV4b) << "the handshake's path is the fastest; " << log.last();

  // Sets round trips and waits until the selector has each: its measure drops by at least
  // half the change (every measured round trip carries the endpoints' own work, so the new
  // delay itself is no mark). The time of the latest.
  auto set_and_see = [&](const std::vector<std::pair<std::string, double>>& rtts) {
    std::map<std::string, double> limits;
    for (auto& [ip, ms] : rtts) limits[ip] = log.latest(ip) - (net.rtts[ip] - ms) / 2;
    log.mark();
    for (auto& [ip, ms] : rtts) net.set_rtt(ip, ms);
    double seen = 0;
    for (auto& [ip, ms] : rtts) {
      std::optional<double> at;
      auto target = ip;
      auto limit = limits[ip];
      EXPECT_TRUE(wait_for([&] { return (at = log.saw(target, limit)).has_value(); }, 20s)) << ip << " not seen; " << log.last();
      seen = std::max(seen, at.value_or(0));
    }
    return seen;
  };

  struct Step {
    const char* what;
    std::vector<std::pair<std::string, double>> rtts;
    std::string expect;
  };
  const Step steps[] = {
      {"another IPv4 path 2 ms better is not enough", {{kV4a, 18}}, kV4b},
      {"one 9 ms better takes over", {{kV4a, 11}}, kV4a},
      {"and another 1 ms better than that one is not enough", {{kV4b, 10}}, kV4a},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto before = selected(paths);
    int switches = log.switches();
    double seen = set_and_see(step.rtts);
    if (step.expect != before) {
      EXPECT_TRUE(wait_for([&] { return selected(paths) == step.expect; }, 20s)) << log.last();
    } else {
      // A few more answers of each path, for the least to settle.
      EXPECT_TRUE(wait_for([&] { return log.reached(seen + kSettle); }, 20s)) << log.last();
      EXPECT_EQ(log.switches(), switches) << "the selection moved and came back; " << log.last();
    }
    EXPECT_EQ(selected(paths), step.expect) << log.last();
  }

  // IPv6 at 10.5 ms, and once the selector has it the selected path goes silent: with nothing
  // current, IPv6 is ranked before IPv4 at 10 ms. (Against the selected 11 ms it is 3.5 ms
  // better after its bias, under the threshold; the path is cut at once after.)
  set_and_see({{kV6, 10.5}});
  net.cut(kV4a);
  EXPECT_TRUE(wait_for([&] { return selected(paths) != kV4a; }, 20s)) << "still on the cut path; " << log.last();
  EXPECT_EQ(selected(paths), kV6) << log.last();
  EXPECT_TRUE(at_client.start(echoes(*conn, 256 << 10)).get()) << "no echo after the moves";
  talk->stop = true;
  EXPECT_EQ(talking.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(talk->lost.load(), 0) << "of " << talk->sent.load() << " small echoes";
  std::fprintf(stderr, "delay link: %s; %s\n", net.stats().c_str(), log.last().c_str());

  conn->close(0, "done");
  (void)served.wait_for(30s);
}

}  // namespace
}  // namespace yw::peer
