// agents_bench.cpp: one actor under a stream of text. The fake agent, as Claude Code, streams
// 1,000,000 short text deltas in one turn; the actor turns them into coalesced timeline writes
// and hub events. Beside it, in the same run, a raw read of the same lines from the same
// program through a pipe, each parsed as JSON (goal: the actor keeps at least 0.5x the raw
// rate, with flat memory). Reported: deltas per second, store writes per second, and the
// resident memory before and after. The actor runs once without and once with the notifier
// reading the same hub (goal: at least 0.9x the rate without it).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/providers.hpp"
#include "core/log.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/push/notifier.hpp"
#include "daemon/push/service.hpp"
#include "daemon/state.hpp"
#include "json/value.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace yw;

constexpr long kDeltas = 1'000'000;
constexpr std::string_view kDelta =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ab"}}})";

fs::path scratch() {
  std::string pattern = (fs::temp_directory_path() / "yw-agents-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// User and system time of the whole process (the actor works on other threads than the
// benchmark's own), in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void write_script(const fs::path& file, bool as_agent) {
  std::ofstream out(file);
  if (as_agent) {
    out << "expect \"subtype\":\"initialize\"\n"
        << R"(send {"type":"control_response","response":{"subtype":"success","request_id":"yw-1","response":{"models":[]}}})"
        << "\nexpect \"type\":\"user\"\n"
        << R"(send {"type":"system","subtype":"init","session_id":"${SESSION_ID}"})" << "\n"
        << R"(send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})" << "\n";
  }
  out << "repeat " << kDeltas << " " << kDelta << "\n";
  if (as_agent) {
    out << R"(send {"type":"result","subtype":"success","is_error":false,"uuid":"r1","session_id":"${SESSION_ID}","duration_ms":1})"
        << "\nexpect-eof\n";
  }
}

void BM_RawPipeAndParse(benchmark::State& state) {
  const fs::path dir = scratch();
  write_script(dir / "raw.script", false);
  double cpu = 0;
  for (auto _ : state) {
    // The producer gets an environment as bare as the agent's: an inherited PYTHONUNBUFFERED
    // would make it write line by line and slow this side alone.
    const std::string command = "env -i PATH=/usr/bin:/bin HOME=" + dir.string() +
                                " FAKE_AGENT_SCRIPT_FILE=" + (dir / "raw.script").string() + " python3 " + YW_FAKE_AGENT;
    const double cpu_before = process_cpu_ms();
    FILE* pipe = ::popen(command.c_str(), "r");
    // Large reads, as the runner does: a 4 KiB buffer would wake the writer for every page.
    ::setvbuf(pipe, nullptr, _IOFBF, 1 << 20);
    char* line = nullptr;
    std::size_t room = 0;
    long parsed = 0;
    ssize_t length = 0;
    while ((length = ::getline(&line, &room, pipe)) > 0) {
      auto value = json::parse(std::string_view(line, static_cast<std::size_t>(length - 1)));
      if (value) ++parsed;
    }
    ::free(line);
    ::pclose(pipe);
    cpu += process_cpu_ms() - cpu_before;
    if (parsed != kDeltas) state.SkipWithError("short read");
  }
  state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["deltas_per_s"] = benchmark::Counter(static_cast<double>(kDeltas) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}

void BM_ActorStream(benchmark::State& state) {
  log::init_discard();
  const fs::path dir = scratch();
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "project");
  fs::create_symlink("/usr/bin/python3", dir / "bin" / "python3");
  fs::copy_file(YW_FAKE_AGENT, dir / "bin" / "claude");
  fs::permissions(dir / "bin" / "claude", fs::perms::owner_all);
  write_script(dir / "agent.script", true);
  long before_kib = 0, after_kib = 0;
  double writes = 0, stored_text = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = *store::Store::open(dir / ("run-" + std::to_string(state.iterations()) + ".db"));
    asio::thread_pool blocking(2);
    asio::io_context io;
    agent::ProviderTables tables;
    tables.claude = {.binary = (dir / "bin" / "claude").string(),
                     .env = {{"FAKE_AGENT_SCRIPT_FILE", (dir / "agent.script").string()}}};
    platform::Environment env{{"PATH", (dir / "bin").string()}, {"HOME", dir.string()}};
    auto providers =
        std::make_shared<agent::Providers>(std::move(tables), store, blocking.get_executor(), [env] { return env; });
    auto daemon = std::make_shared<daemon::DaemonState>(
        daemon::DaemonState{.config = config::Config{}, .providers = providers, .store = store, .hub = daemon::Hub()});
    auto manager = daemon::agents::AgentManager::make(daemon, io.get_executor());
    auto subscription = daemon->hub.subscribe();  // a client that keeps up
    std::shared_ptr<daemon::push::Notifier> notifier;
    if (state.range(0) == 1) {
      // Push on, and nobody to tell: the notifier reads every event the actor publishes.
      daemon::push::Key32 seed;
      seed.fill(5);
      auto sender = daemon::push::PushSender::create("https://127.0.0.1:9", seed);
      auto service = daemon::push::PushService::create(daemon::push::PushServiceOptions{
          .store = store, .sender = sender ? *sender : nullptr, .computer_id = std::string(64, 'c'),
          .computer_name = "box", .executor = io.get_executor()});
      notifier = daemon::push::Notifier::create(daemon::push::NotifierOptions{
          .store = store, .hub = daemon->hub, .push = service, .computer_id = std::string(64, 'c'),
          .computer_name = "box", .executor = io.get_executor()});
      notifier->start();
    }
    before_kib = resident_kib();
    std::string agent_id;
    bool ended = false;
    const double cpu_before = process_cpu_ms();
    state.ResumeTiming();
    protocol::CreateAgent request;
    request.spec.cwd = (dir / "project").string();
    request.prompt = "stream";
    request.client_request_id = "bench";
    asio::co_spawn(io, manager->create(std::move(request)), [&](std::exception_ptr, Result<protocol::AgentSummary> made) {
      if (made) agent_id = made->id;
    });
    asio::co_spawn(io, [](daemon::Hub::Subscription& s) -> Task<void> {
      for (;;) {
        auto got = co_await s.receive();
        if (std::holds_alternative<ChannelClosed>(got)) co_return;
      }
    }(subscription), [](std::exception_ptr) {});
    std::jthread worker([&io] { io.run(); });
    while (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (agent_id.empty()) continue;
      auto record = store.get_agent(agent_id);
      ended = record && *record && (*record)->agent.usage.turns == 1;
    }
    state.PauseTiming();
    cpu += process_cpu_ms() - cpu_before;
    after_kib = resident_kib();
    writes += static_cast<double>(*store.max_timeline_seq(agent_id));
    // A turn also ends when the program fails: count only a completed turn with the text.
    std::size_t text_bytes = 0;
    bool completed = false;
    for (const auto& item : store.all_timeline_items(agent_id).value_or(std::vector<protocol::TimelineItem>{})) {
      if (const auto* message = std::get_if<protocol::item::AssistantMessage>(&item.kind))
        text_bytes += message->text.size();
      if (const auto* summary = std::get_if<protocol::TurnSummary>(&item.kind))
        completed = summary->outcome == protocol::TurnOutcome::kCompleted;
    }
    stored_text = static_cast<double>(text_bytes);
    if (!completed || text_bytes == 0) state.SkipWithError("the turn did not complete with its text");
    if (notifier) notifier->stop();
    asio::co_spawn(io, manager->stop_all(), [&io](std::exception_ptr) { io.stop(); });
    worker.join();
    state.ResumeTiming();
  }
  state.counters["deltas_per_s"] = benchmark::Counter(static_cast<double>(kDeltas) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
  state.counters["store_writes_per_s"] = benchmark::Counter(writes, benchmark::Counter::kIsRate);
  state.counters["rss_before_kib"] = static_cast<double>(before_kib);
  state.counters["rss_after_kib"] = static_cast<double>(after_kib);
  state.counters["stored_text_bytes"] = stored_text;
  state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}

BENCHMARK(BM_RawPipeAndParse)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ActorStream)->ArgName("notifier")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
