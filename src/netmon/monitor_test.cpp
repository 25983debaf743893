#include "netmon/monitor.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "core/test_network.hpp"
#include "netmon/default_route.hpp"

namespace yw::netmon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Runtime {
  asio::io_context io;
  asio::thread_pool blocking{2};
  // Before the runner: a run() that starts with no work returns at once, and nothing would
  // run what the test posts later.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  Runtime() : runner([this] { io.run(); }) {}
  // The monitor's tasks end by themselves once it is dropped: wait for them.
  ~Runtime() {
    work.reset();
    runner.join();
  }
  Monitor start(MonitorOptions options = {}) {
    std::optional<std::expected<Monitor, MonitorError>> made;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      made.emplace(co_await Monitor::create(io.get_executor(), blocking.get_executor(), std::move(options)));
    }, asio::use_future).get();
    if (!*made) throw std::runtime_error(made->error().report());
    return std::move(**made);
  }
};

// The host's interfaces change while other tests run (the veth pairs of their namespaces
// start here), and a test that expects no change would see theirs: it watches a namespace of its
// own, made before the runtime's threads, which share it. Where none can be made (no root) the
// test watches the host's network as it is.
std::optional<yw::testing::OwnNetwork> own_network() {
  try {
    return std::optional<yw::testing::OwnNetwork>(std::in_place, "");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A boot clock that the test moves by hand, counting the monitor's readings: a reading
// counted after a move has seen it.
struct FakeClock {
  std::atomic<std::int64_t> now{1'000'000'000'000};
  std::atomic<int> reads{0};
  std::function<std::chrono::nanoseconds()> fn() {
    return [this] {
      ++reads;
      return std::chrono::nanoseconds(now.load());
    };
  }
  // Until the monitor has read the clock `more` times beyond `seen`.
  bool wait_reads(int seen, int more, std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (reads.load() < seen + more) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

bool wait_for_epoch(const Watchable<interfaces::State>& w, std::uint64_t epoch, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (w.epoch() >= epoch) return true;
    std::this_thread::sleep_for(5ms);
  }
  return w.epoch() >= epoch;
}

TEST(Monitor, AClockJumpOfFortySecondsPublishesAnUnsuspend) {
  const auto network = own_network();
  Runtime rt;
  FakeClock clock;
  Monitor monitor = rt.start({250ms, 50ms, clock.fn()});
  ASSERT_TRUE(clock.wait_reads(0, 3)) << "a few quiet ticks first";
  EXPECT_EQ(monitor.watch().epoch(), 0u);
  clock.now += std::chrono::nanoseconds(40s).count();
  ASSERT_TRUE(wait_for_epoch(monitor.watch(), 1, 3s));
  EXPECT_TRUE(monitor.interface_state().last_unsuspend.has_value());
}

TEST(Monitor, ExactlyTwentyTwoAndAHalfSecondsIsNoJump) {
  const auto network = own_network();
  Runtime rt;
  FakeClock clock;
  // Without a debounce a jump is handled before the next tick reads the clock again.
  Monitor monitor = rt.start({0ms, 20ms, clock.fn()});
  ASSERT_TRUE(clock.wait_reads(0, 2)) << "the start's reading and the first tick's";
  clock.now += std::chrono::nanoseconds(22s + 500ms).count();
  // The tick that sees the move, and two more (one of them would be the unsuspend's own
  // reading): a jump would be published by then.
  ASSERT_TRUE(clock.wait_reads(clock.reads.load(), 3));
  EXPECT_EQ(monitor.watch().epoch(), 0u);
  EXPECT_FALSE(monitor.interface_state().last_unsuspend.has_value());
  // A nanosecond more is a jump: the ticks went on and are judged.
  clock.now += std::chrono::nanoseconds(22s + 500ms + 1ns).count();
  ASSERT_TRUE(wait_for_epoch(monitor.watch(), 1, 10s));
  EXPECT_TRUE(monitor.interface_state().last_unsuspend.has_value());
}

TEST(Monitor, AnExternalChangeWithNothingNewPublishesNothing) {
  const auto network = own_network();
  Runtime rt;
  Monitor monitor = rt.start({50ms, 15s, {}});
  for (int i = 0; i < 20; ++i) {  // more than the channel holds: the sender waits for room
    auto sent = asio::co_spawn(rt.io, monitor.network_change(), asio::use_future).get();
    ASSERT_TRUE(sent.has_value());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(monitor.watch().epoch(), 0u);
}

TEST(Monitor, NotificationsBeyondAFullChannelAreDroppedWithoutWaiting) {
  const auto network = own_network();
  yw::testing::TempDir folder;
  std::string log_file = (folder / "test.log").string();
  ::setenv("YW_LOG", "warn,netmon::actor=trace", 1);
  ASSERT_TRUE(log::init_file(log_file, 1 << 20, 1).has_value());
  ::unsetenv("YW_LOG");
  {
    Runtime rt;
    Monitor monitor = rt.start({50ms, 15s, {}});
    std::this_thread::sleep_for(100ms);  // the first tick is done
    // Hold the only runtime thread, so that the actor cannot take anything meanwhile.
    std::promise<void> release;
    std::promise<void> held;
    asio::post(rt.io, [&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) monitor.inject_notification(i % 2 == 0 ? "unicast change" : "route change");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a notification waited for room";
    release.set_value();
    std::this_thread::sleep_for(400ms);  // the debounce passes and the state is built once
    EXPECT_EQ(monitor.watch().epoch(), 0u) << "nothing changed, so nothing is published";
  }
  ASSERT_TRUE(log::init_stderr().has_value());
  std::ifstream in(log_file);
  std::string line;
  std::vector<std::string> full;
  std::size_t checks = 0;
  while (std::getline(in, line)) {
    if (line.find("Full(..)") != std::string::npos) full.push_back(line.substr(line.find("unable to send")));
    if (line.find("potential change") != std::string::npos) ++checks;
  }
  // Sixteen fit; the four after them are dropped, each named.
  EXPECT_EQ(full, (std::vector<std::string>{"unable to send: unicast change notification: Full(..)",
                                            "unable to send: route change notification: Full(..)",
                                            "unable to send: unicast change notification: Full(..)",
                                            "unable to send: route change notification: Full(..)"}));
  EXPECT_EQ(checks, 1u) << "the queued notifications make one check";
}

// The tests below change addresses and routes: they run inside a network namespace of their
// own, as a second run of this program started by the test that made the namespace.
bool inside_namespace() { return std::getenv("YW_NETMON_NETNS") != nullptr; }

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(MonitorInNamespace, RunsTheNamespaceTestsInANamespaceOfTheirOwn) {
  if (inside_namespace()) GTEST_SKIP() << "already inside";
  std::string ns = "ywnetmon" + std::to_string(getpid());
  if (sh("ip netns add " + ns) != 0) GTEST_SKIP() << "cannot create a network namespace here (needs root and ip)";
  sh("ip netns exec " + ns + " ip link add va type veth peer name vb");
  sh("ip netns exec " + ns + " ip link set lo up");
  sh("ip netns exec " + ns + " ip link set va up");
  sh("ip netns exec " + ns + " ip link set vb up");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  int status = std::system(("YW_NETMON_NETNS=1 ip netns exec " + ns + " " + self +
                            " --gtest_filter='InNamespace.*' --gtest_brief=1")
                               .c_str());
  sh("ip netns del " + ns);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the tests inside the namespace failed (their output is above)";
}

// Adds an IPv4 address to the link `index` as `ip addr add` does, over rtnetlink from this
// thread: no subprocess to start, so a loaded machine does not stretch the spacing of a burst.
int add_v4_address(unsigned index, std::array<std::uint8_t, 4> address, std::uint8_t prefix) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
    char attributes[2 * RTA_SPACE(4)];
  } request{};
  request.header.nlmsg_type = RTM_NEWADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;
  request.body.ifa_prefixlen = prefix;
  request.body.ifa_index = index;
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(a), address.data(), 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(4);
  }
  int result = EIO;
  char answer[4096];
  if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    result = errno;
  } else if (ssize_t n = recv(fd, answer, sizeof answer, 0); n < 0) {
    result = errno;
  } else if (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)) &&
                                                            h->nlmsg_type == NLMSG_ERROR) {
    result = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  }
  close(fd);
  return result;
}

TEST(InNamespace, TenAddressChangesFiftyMillisecondsApartPublishOnceAfterTheLast) {
  if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace test";
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds window = MonitorOptions{}.debounce;
  const unsigned va = if_nametoindex("va");
  ASSERT_NE(va, 0u);
  Runtime rt;
  Monitor monitor = rt.start();
  std::this_thread::sleep_for(300ms);
  std::uint64_t before = monitor.watch().epoch();
  // Each change happened between its request and its answer.
  std::vector<Clock::time_point> asked, answered;
  for (std::uint8_t i = 1; i <= 10; ++i) {
    asked.push_back(Clock::now());
    ASSERT_EQ(add_v4_address(va, {10, 99, 0, i}, 24), 0) << "address " << int(i);
    answered.push_back(Clock::now());
    if (i < 10) std::this_thread::sleep_for(50ms);
  }
  const auto until = Clock::now() + 5s;
  while (monitor.interface_state().local_addresses.regular.size() < 10 && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  const auto published = Clock::now();
  std::this_thread::sleep_for(700ms);
  auto state = monitor.interface_state();
  ASSERT_EQ(state.local_addresses.regular.size(), 10u) << state.debug();
  EXPECT_TRUE(state.have_v4);
  // The monitor publishes once its notifications were quiet for the window. A pause in the
  // burst that may have reached the window (its own thread may lag by up to 100 ms) allows one
  // publish more; with none, the whole burst is one state.
  std::size_t long_gaps = 0;
  std::string gaps;
  for (std::size_t k = 0; k + 1 < asked.size(); ++k) {
    const auto gap = answered[k + 1] - asked[k];
    if (gap >= window - 100ms) ++long_gaps;
    gaps += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()) + "ms ";
  }
  const std::uint64_t publishes = monitor.watch().epoch() - before;
  EXPECT_GE(publishes, 1u);
  EXPECT_LE(publishes, 1 + long_gaps) << "one state for the whole burst; the changes came " << gaps << "apart";
  if (long_gaps == 0) {
    EXPECT_GE(published - asked.back(), window) << "the state came before the window after the last change";
  }
}

TEST(InNamespace, ADefaultRouteChangePublishesTheRouteInterface) {
  if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace test";
  auto none = interfaces::query_default_route();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "not route found");
  Runtime rt;
  ASSERT_EQ(sh("ip addr add 10.98.0.1/24 dev vb"), 0);
  Monitor monitor = rt.start();
  std::this_thread::sleep_for(400ms);
  std::uint64_t before = monitor.watch().epoch();
  EXPECT_FALSE(monitor.interface_state().default_route_interface.has_value());
  ASSERT_EQ(sh("ip route add default via 10.98.0.254 dev vb"), 0);
  ASSERT_TRUE(wait_for_epoch(monitor.watch(), before + 1, 3s));
  EXPECT_EQ(monitor.interface_state().default_route_interface, std::optional<std::string>("vb"));
  auto router = interfaces::probe_home_router();
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(router->gateway.to_string(), "10.98.0.254");
  EXPECT_EQ(router->local_ip->to_string(), "10.98.0.1");
}

}  // namespace
}  // namespace yw::netmon
