// heap_trim_bench: what handing the freed heap back costs after a flood of connections, and
// what it costs the acceptor. A flood's buffers (a 64 KiB body, an 8 KiB read buffer and a
// head's small blocks per connection, as 12,000 login bodies held them) are made on several
// threads and freed on others, as a burst of connections leaves them across the workers'
// arenas; one block in 16 stays, as long-lived objects made meanwhile do.
//   TrimAfterFlood/N/0: the first malloc_trim(0) after N connections' buffers were freed.
//   TrimAfterFlood/N/1: the next call, which finds little left to give back (the server's
//                       throttled trim runs at most every 2 s while connections close).
//   AcceptBehindTrim/on: a short task posted to a strand right after a trim was posted to the
//                        same strand (where the server used to run it), from post to start.
//   AcceptBehindTrim/off: the same with the trim posted to the runtime instead (as now).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kThreads = 4;

struct Held {
  std::string body;
  std::vector<char> buffer;
  std::vector<std::string> fields;
};

// Makes the flood on `kThreads` threads and frees it on as many others; what stays (one small
// block in 16 connections, made between theirs, so the freed ones are holes) is returned.
std::vector<std::unique_ptr<Held>> flood(int connections) {
  std::vector<std::vector<std::unique_ptr<Held>>> made(kThreads), stays(kThreads);
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < kThreads; ++t)
      makers.emplace_back([&, t] {
        for (int i = t; i < connections; i += kThreads) {
          auto held = std::make_unique<Held>();
          held->body.assign(64 * 1024, 'b');
          held->buffer.resize(8 * 1024);
          for (int f = 0; f < 20; ++f) held->fields.emplace_back(48, 'h');
          made[t].push_back(std::move(held));
          if (i % 16 == 0) {
            auto stay = std::make_unique<Held>();
            stay->fields.emplace_back(48, 's');
            stays[t].push_back(std::move(stay));
          }
        }
      });
  }
  {
    std::vector<std::jthread> freers;
    for (int t = 0; t < kThreads; ++t) freers.emplace_back([&, t] { made[(t + 1) % kThreads].clear(); });
  }
  std::vector<std::unique_ptr<Held>> kept;
  for (auto& list : stays)
    for (auto& stay : list) kept.push_back(std::move(stay));
  return kept;
}

double seconds_of(auto work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void TrimAfterFlood(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const bool again = state.range(1) != 0;
  for (auto _ : state) {
    auto kept = flood(connections);
    if (again) (void)::malloc_trim(0);
    state.SetIterationTime(seconds_of([] { (void)::malloc_trim(0); }));
    kept.clear();
    (void)::malloc_trim(0);
  }
}
BENCHMARK(TrimAfterFlood)->Args({2000, 0})->Args({2000, 1})->Args({12000, 0})->Args({12000, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void AcceptBehindTrim(benchmark::State& state) {
  const bool on_strand = state.range(0) != 0;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back([&] { io.run(); });
  auto strand = asio::make_strand(io);
  for (auto _ : state) {
    auto kept = flood(12000);
    std::promise<double> waited;
    auto trim = [] { (void)::malloc_trim(0); };
    if (on_strand) asio::post(strand, trim);
    else asio::post(io, trim);
    const auto posted = Clock::now();
    asio::post(strand, [&] { waited.set_value(std::chrono::duration<double>(Clock::now() - posted).count()); });
    state.SetIterationTime(waited.get_future().get());
    // Whatever is still trimming finishes before the next flood.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kept.clear();
  }
  work.reset();
}
BENCHMARK(AcceptBehindTrim)->ArgName("on")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
