// share_bench.cpp: one shared session between two built `yarro-wells serve` processes, each in
// a network namespace of its own (needs root), through many losses and resumes of its link:
// the path between them is blocked with nftables until both sides report the link lost (the
// connection's idle limit), then let through until both report it back with the session open.
// Goal: after 50 losses the resident memory of each service within 1 MB of what it was after
// the first (what a loss and a resume allocate once is counted in that baseline).
//
// Memory is sampled once the services are idle: the least of each figure over 20 samples in
// 10 s, since the allocator gives freed pages back only now and then. Resident memory is
// `VmRSS` of /proc/<pid>/status; the heap and other private memory in use is `Anonymous` of
// /proc/<pid>/smaps_rollup (private pages the process wrote, file pages left out).
//
// Usage: share_bench [losses, default 50] [NAME=VALUE ...]: figures after the first, the 10th, the
// 25th and the last loss; the NAME=VALUE entries go into both services' environment (for
// instance MALLOC_ARENA_MAX=1, to tell the allocator's arenas from memory held). With 0 losses,
// the control: the same session left alone for 50 rounds of 37 s (what a loss and its resume
// take), sampled at the same rounds, so that what time alone costs shows apart from the losses.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "share_support.hpp"

namespace {

using namespace yw;
using namespace yw::e2e;

// The host's agent answers its first prompt with "Hi".
const std::string kHostAgent = std::string(kClaudeOpening) + R"(send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hi"}]}}
send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"s-1","duration_ms":5}
expect-eof
)";

struct Memory {
  long rss_kb = 0, anon_kb = 0;
};

// The figure after `key` in a /proc file of `pid`, in kB.
long proc_kb(pid_t pid, const std::string& file, std::string_view key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  throw std::runtime_error("no " + std::string(key) + " in /proc/" + std::to_string(pid) + "/" + file);
}

// Both services' memory, settled.
std::pair<Memory, Memory> settled(pid_t host, pid_t guest) {
  Memory least[2] = {{LONG_MAX, LONG_MAX}, {LONG_MAX, LONG_MAX}};
  for (int i = 0; i < 20; ++i) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    int n = 0;
    for (pid_t pid : {host, guest}) {
      least[n].rss_kb = std::min(least[n].rss_kb, proc_kb(pid, "status", "VmRSS"));
      least[n].anon_kb = std::min(least[n].anon_kb, proc_kb(pid, "smaps_rollup", "Anonymous"));
      ++n;
    }
  }
  return {least[0], least[1]};
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

int run(int losses, const std::vector<std::string>& env) {
  SharePair pair;
  pair.make();
  pair.host.env = pair.guest.env = env;
  pair.host.start(kHostAgent);
  pair.guest.start("");
  auto s = share_until(pair, "open");
  PathCut cut(pair);
  const pid_t host = pair.host.daemon->pid(), guest = pair.guest.daemon->pid();
  const int rounds = losses > 0 ? losses : 50;
  const std::set<int> report = {1, 10, 25, rounds};
  std::pair<Memory, Memory> base;
  std::printf("%-6s %-8s %-22s %-22s\n", losses > 0 ? "losses" : "rounds", "seconds", "host RSS / anon MB",
              "guest RSS / anon MB");
  const auto began = Clock::now();
  for (int n = 1; n <= rounds; ++n) {
    const auto start = Clock::now();
    if (losses > 0) lose_and_resume(s, cut);
    else std::this_thread::sleep_for(37s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!report.contains(n)) {
      std::printf("%-6d %-8.1f\n", n, took);
      std::fflush(stdout);
      continue;
    }
    const auto now = settled(host, guest);
    if (n == 1) base = now;
    std::printf("%-6d %-8.1f %6.2f / %6.2f        %6.2f / %6.2f\n", n, took, mb(now.first.rss_kb), mb(now.first.anon_kb),
                mb(now.second.rss_kb), mb(now.second.anon_kb));
    std::fflush(stdout);
    if (n == rounds && n > 1) {
      const long growth[] = {now.first.rss_kb - base.first.rss_kb, now.first.anon_kb - base.first.anon_kb,
                             now.second.rss_kb - base.second.rss_kb, now.second.anon_kb - base.second.anon_kb};
      std::printf("growth from round 1 to %d: host RSS %+ld kB (anon %+ld kB), guest RSS %+ld kB (anon %+ld kB); goal "
                  "under 1024 kB each: %s\n",
                  n, growth[0], growth[1], growth[2], growth[3],
                  std::ranges::all_of(growth, [](long kb) { return kb < 1024; }) ? "met" : "NOT MET");
    }
  }
  std::printf("%d rounds in %.0f s\n", rounds, std::chrono::duration<double>(Clock::now() - began).count());
  // The session is still the one it was: open on both sides, never ended, its log intact, and
  // the host's next turn reaches the guest's shared chat.
  for (auto* side : {s.host.get(), s.guest.get()}) {
    const std::string stage = text_at(side->call("share.state", json::Object{}), {"result", "stage"});
    if (stage != "open") throw std::runtime_error("the session is " + stage);
    if (ended(*side)) throw std::runtime_error("the session ended:\n" + side->dump());
  }
  if (const json::Value page = share_log(*s.guest, s.session); !intact(page))
    throw std::runtime_error("the log does not hold: " + json::to_text(page));
  relay_turn(s, "hello there", "Hi");
  std::printf("the session is open on both sides, its log intact, and it relays\n");
  s = {};
  const std::string stopped = pair.stop();
  if (!stopped.empty()) throw std::runtime_error(stopped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "share_bench needs root for its network namespaces\n");
    return 2;
  }
  const std::string first = argc > 1 ? argv[1] : "50";
  const int losses = std::atoi(first.c_str());
  if (first.empty() || first.size() > 4 || !std::ranges::all_of(first, [](char c) { return c >= '0' && c <= '9'; })) {
    std::fprintf(stderr, "usage: share_bench [losses] [NAME=VALUE ...]\n");
    return 2;
  }
  try {
    return run(losses, std::vector<std::string>(argv + std::min(argc, 2), argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "share_bench: %s\n", e.what());
    return 1;
  }
}
