// Relay throughput and reconnects on loopback, against the test relay. The yardstick is a
// bare WebSocket echo served by the same relay process in the same run: the relay stream
// should take at most 0.9x the echo's time (run with repetitions interleaved, so that the
// pair shares the machine's load). A reconnect after a relay restart should take
// under 100 ms plus the dial.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>

#include "core/test_child.hpp"
#include "peer/relay/actor.hpp"
#include "peer/relay/client.hpp"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using namespace yw::peer;
using namespace yw::peer::relay;

namespace {

constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kPerRun = 2000;

struct Relay {
  std::unique_ptr<yw::testing::Child> child;
  std::uint16_t port = 0;
  void start() {
    child = std::make_unique<yw::testing::Child>(std::vector<std::string>{YW_TEST_RELAY, "--port", std::to_string(port)});
    port = static_cast<std::uint16_t>(std::stoi(child->read_line().substr(10)));
  }
  RelayUrl url() const { return *RelayUrl::parse("http://127.0.0.1:" + std::to_string(port)); }
};

template <class T>
T run(asio::io_context& io, yw::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

ClientOptions options() {
  ClientOptions o;
  o.secret_key = std::make_shared<const SecretKey>(SecretKey::generate());
  return o;
}

// One stream of datagrams from one relay client to another, written and read at once.
void BM_RelayStream(benchmark::State& state) {
  Relay relay;
  relay.start();
  asio::io_context io;
  auto a_options = options(), b_options = options();
  auto b_id = b_options.secret_key->public_key();
  auto a = run(io, [&]() -> yw::Task<std::unique_ptr<RelayClient>> { co_return std::move(*co_await RelayClient::connect(relay.url(), a_options)); }());
  auto b = run(io, [&]() -> yw::Task<std::unique_ptr<RelayClient>> { co_return std::move(*co_await RelayClient::connect(relay.url(), b_options)); }());
  const std::string payload(kDatagram, 'p');
  for (auto _ : state) {
    bool written = false;
    asio::co_spawn(io, [&]() -> yw::Task<void> {
      for (std::size_t i = 0; i < kPerRun; i += 10) {
        std::vector<ClientToRelayMsg> batch;
        for (int k = 0; k < 10; ++k) batch.push_back(SendDatagrams{b_id, Datagrams{0, std::nullopt, Bytes(payload)}});
        co_await a->write(std::move(batch));
      }
      written = true;
    }, asio::detached);
    run(io, [&]() -> yw::Task<int> {
      for (std::size_t got = 0; got < kPerRun;) {
        auto item = co_await b->read();
        if (item.item && *item.item && std::holds_alternative<RecvDatagrams>(**item.item)) ++got;
      }
      co_return 0;
    }());
    while (!written) io.run_one();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerRun * kDatagram));
}
BENCHMARK(BM_RelayStream)->Unit(benchmark::kMillisecond);

// The yardstick: the same bytes through a bare WebSocket echo of the same process.
void BM_WebSocketEcho(benchmark::State& state) {
  Relay relay;
  relay.start();
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port});
  ws.handshake("127.0.0.1", "/echo");
  ws.binary(true);
  const std::string payload(kDatagram + 34, 'p');
  for (auto _ : state) {
    bool written = false;
    asio::co_spawn(io, [&]() -> yw::Task<void> {
      for (std::size_t i = 0; i < kPerRun; ++i) co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
      written = true;
    }, asio::detached);
    run(io, [&]() -> yw::Task<int> {
      boost::beast::flat_buffer buffer;
      for (std::size_t got = 0; got < kPerRun; ++got) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
      }
      co_return 0;
    }());
    while (!written) io.run_one();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerRun * kDatagram));
}
BENCHMARK(BM_WebSocketEcho)->Unit(benchmark::kMillisecond);

// From the restarted relay listening again to the home relay's connection being up.
void BM_ReconnectAfterRestart(benchmark::State& state) {
  Relay relay;
  relay.start();
  asio::io_context io;
  yw::CancelToken cancel;
  RelayActorConfig config;
  config.client = options();
  auto actor = RelayActorHandle::start(io.get_executor(), std::move(config), cancel);
  actor.send_command(NetReport{relay.url()});
  auto connected = [&] {
    auto s = actor.home_relay_status.get();
    return s && s->state == RelayConnectionState::kConnected;
  };
  while (!connected()) io.run_for(1ms);
  for (auto _ : state) {
    relay.child->kill();
    while (connected()) io.run_for(1ms);
    relay.start();
    auto from = std::chrono::steady_clock::now();
    while (!connected()) io.run_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
  }
  cancel.cancel();
  for (int i = 0; i < 100; ++i) io.run_for(10ms);
}
BENCHMARK(BM_ReconnectAfterRestart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
