// path_bench.cpp: two endpoints in homes behind their own port-restricted routers (network
// namespaces), with the test relay between them: the time from the dial to the direct path
// selected, the dial's handshake over the relay included. Goal: p50 under 1 s over 20 runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "peer/paths/test_routers.hpp"

namespace {

using namespace yw;
using namespace yw::peer;
using namespace yw::peer::test::routers;
const std::string kAlpn = "yarrowells/1";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

Task<void> accept_and_wait(Endpoint e) {
  auto incoming = co_await e.accept();
  if (!incoming) co_return;
  auto connecting = incoming->accept();
  if (!connecting) co_return;
  auto c = co_await connecting->finish();
  if (c) (void)co_await c->closed();
}

// Milliseconds from the dial to the direct path; negative when it never went direct.
Task<double> dial_to_direct(Endpoint client, EndpointAddress target) {
  auto start = now();
  auto c = co_await client.connect(target, kAlpn);
  if (!c) co_return -1;
  auto took = co_await until_direct(*c, std::chrono::seconds(15));
  c->close(0, "done");
  if (!took) co_return -1;
  co_return std::chrono::duration<double, std::milli>(now() - start).count();
}

void TimeToDirect(benchmark::State& state) {
  World world(Nat::kPortRestricted, Nat::kPortRestricted);
  Relay relay(world);
  std::vector<double> ms;
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Homes homes(world, relay, kAlpn);
    auto served = homes.b.start(accept_and_wait(*homes.server));
    state.ResumeTiming();
    auto took = homes.a.start(dial_to_direct(*homes.client, homes.server->addr())).get();
    state.PauseTiming();
    if (took < 0) ++failed;
    else ms.push_back(took);
    state.SetIterationTime(std::max(took, 0.0) / 1000);
    state.ResumeTiming();
  }
  if (!ms.empty()) {
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
  }
  state.counters["not_direct"] = failed;
}
BENCHMARK(TimeToDirect)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
