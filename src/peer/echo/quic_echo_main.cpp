// quic_echo_main.cpp: a small program for tests across processes. "serve IP" binds on IP,
// prints "ready <id> <port>", echoes one bidirectional stream of the first connection, then
// closes the endpoint. "connect ID IP PORT BYTES" sends BYTES through the echo and prints the
// two hashes, the peer's id, the ALPN and how the connection was closed; with "close-first" it
// closes the connection itself (code 0) as soon as the echo is back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <random>
#include <string>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "peer/tls/blake3.hpp"
#include "peer/endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace yw;
using namespace yw::peer;
const std::string kAlpn = "yarrowells/1";

// Reads an id as 64 hex digits, two per byte: "58" at the front gives bytes[0] = 0x58 = 88.
// Another length gives nullopt; a pair that does not start with a hex digit makes std::stoi throw.
std::optional<PublicKey> parse_id(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return PublicKey::from_bytes(bytes);
}

// Throws when `ip` does not parse. Both callers are coroutines, so the exception ends up in the
// future that main reads.
Builder builder_on(const std::string& ip) {
  auto addr = netmon::IpAddr::parse(ip);
  if (!addr) throw std::runtime_error("not an IP address: " + ip);
  IpConfig c{*addr, 0, 0, 0, true, false};
  return Builder().default_crypto_provider().transports({c}).alpns({kAlpn});
}

Task<int> serve(std::string ip) {
  Builder b = builder_on(ip);
  auto bound = co_await Endpoint::bind(std::move(b));
  if (!bound) {
    std::printf("error %s\n", bound.error().alternate().c_str());
    co_return 2;
  }
  Endpoint e = std::move(*bound);
  std::printf("ready %s %u\n", e.id().to_string().c_str(), e.bound_sockets().at(0).port);
  // Stdout is block-buffered when it is a pipe. Without the flush the parent would wait for the
  // "ready" line while this process waits in accept for a client that is not started yet.
  std::fflush(stdout);
  int status = 1;
  auto incoming = co_await e.accept();
  if (incoming) {
    auto connecting = incoming->accept();
    if (connecting) {
      auto c = co_await connecting->finish();
      if (c) {
        std::printf("peer %s %s\n", c->remote_id().to_string().c_str(), c->alpn().c_str());
        auto s = co_await c->accept_bi();
        if (s) {
          auto data = co_await s->second.read_to_end(std::size_t{256} << 20);
          // The stream is read to its end before the first byte goes back. The status turns 0 only
          // when the read, the write and the finish have all succeeded, in that order; otherwise
          // it stays 1.
          if (data && co_await s->first.write_all(*data) && co_await s->first.finish()) status = 0;
        }
      }
    }
  }
  std::fflush(stdout);
  co_await e.close();
  co_return status;
}

Task<int> connect(std::string id_text, std::string ip, std::uint16_t port, std::size_t bytes, bool close_first) {
  auto id = parse_id(id_text);
  if (!id) {
    std::printf("error bad id\n");
    co_return 2;
  }
  Builder b = builder_on(ip);
  auto bound = co_await Endpoint::bind(std::move(b));
  if (!bound) {
    std::printf("error %s\n", bound.error().alternate().c_str());
    co_return 2;
  }
  Endpoint e = std::move(*bound);
  // The address can be dereferenced unchecked: builder_on has parsed the same string and would
  // have thrown.
  EndpointAddress address{*id, {netmon::SocketAddr{*netmon::IpAddr::parse(ip), port, 0, 0}}};
  auto c = co_await e.connect(address, kAlpn);
  if (!c) {
    std::printf("error %s\n", c.error().to_string().c_str());
    co_await e.close();
    co_return 3;
  }
  std::printf("peer %s %s\n", c->remote_id().to_string().c_str(), c->alpn().c_str());
  std::vector<std::uint8_t> data(bytes);
  std::mt19937_64 random(std::random_device{}());
  for (auto& x : data) x = static_cast<std::uint8_t>(random());
  int status = 1;
  auto s = co_await c->open_bi();
  if (s && co_await s->first.write_all(data) && co_await s->first.finish()) {
    auto back = co_await s->second.read_to_end(bytes + 1);
    if (back) {
      // Status 0 means that the echo came back, not that it matched: comparing the two hashes is
      // left to whoever reads the output.
      std::printf("sent %s\nback %s\n", encoding::hex_encode(blake3(data)).c_str(), encoding::hex_encode(blake3(*back)).c_str());
      status = 0;
    }
  }
  // Without "close-first" the wait below lasts until the connection ends from elsewhere, normally
  // by the server's endpoint closing. With it, the server's close may still come first, so the
  // printed kind can differ from run to run.
  if (close_first) c->close(0, "");
  auto reason = co_await c->closed();
  std::printf("closed kind=%d code=%llu reason=\"%s\"\n", static_cast<int>(reason.kind),
              static_cast<unsigned long long>(reason.code), reason.reason.c_str());
  co_await e.close();
  co_return status;
}

}  // namespace

// Exit codes: 0 for a finished echo, 1 for a failed one, 2 for a failed bind or a bad id, 3 for a
// failed connect and 64 for wrong arguments.
int main(int argc, char** argv) {
  log::init_discard();
  std::vector<std::string> args(argv + 1, argv + argc);
  asio::io_context io;
  std::future<int> result;
  if (args.size() == 2 && args[0] == "serve") {
    result = asio::co_spawn(io, serve(args[1]), asio::use_future);
  } else if ((args.size() == 5 || (args.size() == 6 && args[5] == "close-first")) && args[0] == "connect") {
    result = asio::co_spawn(io, connect(args[1], args[2], static_cast<std::uint16_t>(std::stoi(args[3])),
                                        static_cast<std::size_t>(std::stoull(args[4])), args.size() == 6),
                            asio::use_future);
  } else {
    std::fprintf(stderr, "usage: yw_quic_echo serve IP | connect ID IP PORT BYTES [close-first]\n");
    return 64;
  }
  io.run();
  // run() returns once the coroutine and the work it left on the context are done, so the result
  // is ready here. An exception thrown in the coroutine is rethrown by get().
  int status = result.get();
  std::fflush(stdout);
  return status;
}
