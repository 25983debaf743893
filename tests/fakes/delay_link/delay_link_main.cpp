// The delay link: an Ethernet cable between two network namespaces that holds back the frames
// of chosen IP addresses. See README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace {

using Nanos = std::int64_t;

Nanos now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// An IPv4 address as 4 bytes, an IPv6 one as 16.
using Ip = std::vector<std::uint8_t>;

std::optional<Ip> parse_ip(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return Ip(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return Ip(bytes.begin(), bytes.end());
  return std::nullopt;
}

// A TAP device made inside the namespace `ns`; it goes away with this process.
int open_tap(const std::string& ns, const std::string& name) {
  int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "delay link: cannot enter namespace %s: %s\n", ns.c_str(), std::strerror(errno));
    return -1;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq req{};
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &req) != 0) {
    std::fprintf(stderr, "delay link: cannot make %s in %s: %s\n", name.c_str(), ns.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (::setns(home, CLONE_NEWNET) != 0) fd = -1;
  ::close(home);
  ::close(there);
  return fd;
}

// Neighbour discovery and ARP cross at once: holding them back would only slow the link's
// setup, and the round trips measured over it are of IP packets.
bool is_neighbour_traffic(const std::uint8_t* f, std::size_t n) {
  std::uint16_t type = static_cast<std::uint16_t>(f[12] << 8 | f[13]);
  if (type == 0x0806) return true;
  // ICMPv6 router and neighbour messages (133-137) directly after the fixed header.
  return type == 0x86DD && n >= 14 + 40 + 1 && f[14 + 6] == 58 && f[14 + 40] >= 133 && f[14 + 40] <= 137;
}

struct Frame {
  Nanos due;
  std::uint64_t seq;  // among equal times the older goes first
  int to;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Frame& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

struct Delay {
  Nanos to = 0, from = 0;  // frames to the address, frames from it
};

struct Link {
  int fd[2] = {-1, -1};
  std::map<Ip, Delay> delay;
  std::priority_queue<Frame, std::vector<Frame>, std::greater<>> held;
  std::uint64_t seq = 0;
  Nanos late_max = 0, late_sum = 0;
  std::uint64_t delayed = 0, passed = 0;
  std::array<std::uint64_t, 101> late_100us{};  // how late held frames left, by 0.1 ms; the last: later

  Nanos delay_of(const std::uint8_t* f, std::size_t n) const {
    if (n < 14 || is_neighbour_traffic(f, n)) return 0;
    std::uint16_t type = static_cast<std::uint16_t>(f[12] << 8 | f[13]);
    Nanos d = 0;
    auto take = [&](const std::uint8_t* at, std::size_t len, Nanos Delay::*way) {
      auto it = delay.find(Ip(at, at + len));
      if (it != delay.end()) d = std::max(d, it->second.*way);
    };
    if (type == 0x0800 && n >= 14 + 20) take(f + 26, 4, &Delay::from), take(f + 30, 4, &Delay::to);
    if (type == 0x86DD && n >= 14 + 40) take(f + 22, 16, &Delay::from), take(f + 38, 16, &Delay::to);
    return d;
  }

  void receive(int side) {
    std::uint8_t buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd[side], buffer, sizeof buffer);
      if (n <= 0) return;
      Nanos at = now_ns();
      Nanos d = delay_of(buffer, static_cast<std::size_t>(n));
      if (d == 0) {
        (void)!::write(fd[1 - side], buffer, static_cast<std::size_t>(n));
        ++passed;
        continue;
      }
      held.push(Frame{at + d, seq++, fd[1 - side], std::vector<std::uint8_t>(buffer, buffer + n)});
    }
  }

  void release() {
    Nanos at = now_ns();
    while (!held.empty() && held.top().due <= at) {
      const Frame& f = held.top();
      (void)!::write(f.to, f.bytes.data(), f.bytes.size());
      late_max = std::max(late_max, at - f.due);
      late_sum += at - f.due;
      ++late_100us[static_cast<std::size_t>(std::min<Nanos>((at - f.due) / 100'000, 100))];
      ++delayed;
      held.pop();
    }
  }

  // One command a line, answered with "ok" (or "error" and why) once it holds.
  std::string command(const std::string& line) {
    char word[16] = {}, ip[64] = {};
    long long to = 0, from = -1;
    int n = std::sscanf(line.c_str(), "%15s %63s %lld %lld", word, ip, &to, &from);
    if (n >= 3 && std::string(word) == "delay") {
      if (n == 3) from = to;
      auto addr = parse_ip(ip);
      if (!addr || to < 0 || from < 0) return "error bad delay\n";
      if (to == 0 && from == 0) delay.erase(*addr);
      else delay[*addr] = Delay{Nanos(to) * 1000, Nanos(from) * 1000};
      return "ok\n";
    }
    if (line == "stats") {
      std::uint64_t seen = 0;
      std::size_t p99 = 0;
      while (p99 < late_100us.size() && (seen += late_100us[p99]) * 100 < delayed * 99) ++p99;
      char out[160];
      std::snprintf(out, sizeof out, "ok delayed %llu passed %llu late_max_us %lld late_mean_us %lld late_p99_us %zu\n",
                    static_cast<unsigned long long>(delayed), static_cast<unsigned long long>(passed),
                    static_cast<long long>(late_max / 1000),
                    static_cast<long long>(delayed ? late_sum / 1000 / static_cast<Nanos>(delayed) : 0), (p99 + 1) * 100);
      late_max = late_sum = 0;
      delayed = passed = 0;
      late_100us.fill(0);
      return out;
    }
    return "error unknown command\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: yw_delay_link NAMESPACE_A TAP_A NAMESPACE_B TAP_B\n");
    return 2;
  }
  // Held frames leave on time on a loaded machine only when this process goes first: a
  // real-time priority and no timer slack.
  sched_param prio{};
  prio.sched_priority = 10;
  if (::sched_setscheduler(0, SCHED_FIFO, &prio) != 0)
    std::fprintf(stderr, "delay link: no real-time priority (%s): delays may run late under load\n", std::strerror(errno));
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  Link link;
  link.fd[0] = open_tap(argv[1], argv[2]);
  link.fd[1] = open_tap(argv[3], argv[4]);
  if (link.fd[0] < 0 || link.fd[1] < 0) return 1;
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string input;
  for (;;) {
    pollfd fds[3] = {{link.fd[0], POLLIN, 0}, {link.fd[1], POLLIN, 0}, {0, POLLIN, 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    if (!link.held.empty()) {
      Nanos left = std::max<Nanos>(0, link.held.top().due - now_ns());
      wait.tv_sec = left / 1'000'000'000;
      wait.tv_nsec = left % 1'000'000'000;
      timeout = &wait;
    }
    if (::ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) return 1;
    for (int side = 0; side < 2; ++side)
      if (fds[side].revents & POLLIN) link.receive(side);
    link.release();
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0) return 0;  // the end of the input ends the link
      if (n > 0) input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        std::string answer = link.command(input.substr(0, end));
        input.erase(0, end + 1);
        (void)!::write(1, answer.data(), answer.size());
      }
    }
  }
}
