// away_bench.cpp: what away.summary costs once history has piled up. The summary of an open
// away period is built from the store for 10 agents with 100 timeline items each and for 100
// agents with 10,000 items each (1,000,000 items), all of that history before the period and
// the same three finished tasks inside it. After the first build the summary is brought up to
// date from what changed, so the goal is that the large case costs at most 2x the small one.
//
// Printed: the median and p90 microseconds per summary of each case, and their ratio.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/away/periods.hpp"
#include "protocol/timeline_item.hpp"
#include "store/store.hpp"

namespace {

using namespace yw;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'700'000'000'000;  // the away period begins here
constexpr int kRounds = 400;

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "yw-away-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "away_bench: %s failed\n", what);
    std::exit(1);
  }
}

protocol::TimelineItem item(const std::string& agent, std::uint64_t n, std::int64_t at, protocol::ItemKind kind) {
  protocol::TimelineItem i;
  i.id = "i" + std::to_string(n);
  i.agent_id = agent;
  i.seq = i.pos = n;
  i.created_at = i.updated_at = at;
  i.kind = std::move(kind);
  return i;
}

// Turns of four items each, two minutes apart, ending a day before the period.
std::vector<protocol::TimelineItem> history(const std::string& agent, int items) {
  std::vector<protocol::TimelineItem> out;
  std::int64_t at = kStart - 86'400'000 - static_cast<std::int64_t>(items) * 30'000;
  for (int n = 1; n <= items; ++n, at += 30'000) {
    switch (n % 4) {
      case 1: out.push_back(item(agent, n, at, protocol::item::UserMessage{.text = "work on it", .image_count = 0, .source = {}})); break;
      case 2: out.push_back(item(agent, n, at, protocol::item::AssistantMessage{.text = "Looking at the code.", .streaming = false})); break;
      case 3: {
        protocol::ToolCall call;
        call.status = protocol::ToolStatus::kCompleted;
        call.detail = protocol::tool::Edit{.path = "src/f" + std::to_string(n % 50) + ".cpp", .diff = {}};
        out.push_back(item(agent, n, at, call));
        break;
      }
      default: out.push_back(item(agent, n, at, protocol::TurnSummary{})); break;
    }
  }
  return out;
}

struct Figures {
  double median_us = 0, p90_us = 0;
};

Figures measure(int agents, int items) {
  const auto file = scratch() / ("case-" + std::to_string(agents) + ".db");
  auto opened = store::Store::open(file);
  check(opened.has_value(), "open");
  store::Store store = *opened;
  for (int a = 0; a < agents; ++a) {
    protocol::AgentSummary agent;
    agent.id = "agent-" + std::to_string(a);
    agent.title = agent.id;
    agent.short_name = "Task " + std::to_string(a);
    agent.cwd = "/work/p" + std::to_string(a);
    agent.status = protocol::AgentStatus::kIdle;
    agent.created_at = kStart - 90 * 86'400'000LL;
    agent.updated_at = kStart - 86'400'000;
    check(store.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt).has_value(), "insert_agent");
    auto items_of = history(agent.id, items);
    // Three agents also finish a task during the period.
    if (a < 3) {
      const auto base = static_cast<std::uint64_t>(items);
      items_of.push_back(item(agent.id, base + 1, kStart + 10'000, protocol::item::UserMessage{.text = "now", .image_count = 0, .source = {}}));
      items_of.push_back(item(agent.id, base + 2, kStart + 20'000, protocol::item::AssistantMessage{.text = "Done it.", .streaming = false}));
      items_of.push_back(item(agent.id, base + 3, kStart + 30'000, protocol::TurnSummary{}));
    }
    check(store.upsert_timeline_items(items_of).has_value(), "upsert_timeline_items");
  }
  const std::string device = "phone";
  check(store.start_away_session(device, protocol::AwayState{.mode = protocol::AwayMode::kShortBreak,
                                                             .started_at = kStart,
                                                             .until = {},
                                                             .safe_steps = false,
                                                             .source = {}})
            .has_value(),
        "start_away_session");
  daemon::away::Periods periods(store, {});
  const std::int64_t at = kStart + 3'600'000;
  auto first = periods.summarize(device, at);  // reads the history once
  check(first.has_value() && first->done.size() == 3, "first summary");
  std::vector<double> us;
  us.reserve(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    const auto began = Clock::now();
    auto summary = periods.summarize(device, at + r);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    check(summary.has_value() && summary->done.size() == 3, "summary");
  }
  std::sort(us.begin(), us.end());
  (void)store.close();
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

}  // namespace

int main() {
  const Figures small = measure(10, 100);
  const Figures large = measure(100, 10'000);
  std::printf("away.summary  10 agents x    100 items: median %8.1f us  p90 %8.1f us\n", small.median_us, small.p90_us);
  std::printf("away.summary 100 agents x 10,000 items: median %8.1f us  p90 %8.1f us\n", large.median_us, large.p90_us);
  std::printf("ratio large/small (goal <= 2.0): %.2f\n", large.median_us / small.median_us);
  std::filesystem::remove_all(scratch());
  return large.median_us <= 2.0 * small.median_us ? 0 : 1;
}
