// push_bench: the push sender's figures.
//   1. One push after the first to the fake gateway on loopback, over HTTPS on the kept
//      connection: p50 under 2 ms (p95 and the slowest are shown beside it).
//   2. Sealing (second form) and signing one push, against libsodium's bare ChaCha20-Poly1305
//      and Ed25519 on the same sizes, in the same run; shown, not judged.
// Exits 1 when the first figure misses its goal.
#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/test_child.hpp"
#include "daemon/push/crypto.hpp"
#include "daemon/push/gateway.hpp"
#include "json/record.hpp"

using namespace yw;
using namespace yw::daemon::push;
using Clock = std::chrono::steady_clock;

namespace {

// The build passes this path in; it is the directory with the Python scripts started in main().
const std::string kFakes = YW_FAKES;
constexpr int kPushes = 300;
constexpr int kSeals = 20'000;

// Needs at least one value. The index is p times the size, held to the last element: 300 values at
// 0.5 give index 150, and at 1.0 give 299 instead of 300.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// A notification's sealed content is a few hundred bytes.
const std::string kContent(600, 'c');

// The clear fields that go into sealing are also sent beside the ciphertext, so both have to come
// from the same `clear`.
GatewayPush push_of(const Key32& key, std::uint64_t counter) {
  const SealV2 clear{.kind = "turn_done", .computer_id = std::string(64, 'c'), .counter = counter};
  return GatewayPush{.handle = "h-bench",
                     .collapse_id = collapse_id_v2(key, "agent:a1"),
                     .fallback_key = "YW_FALLBACK",
                     .key_id = key_id(key),
                     .ciphertext_b64 = encoding::base64_encode(seal_v2(key, clear, kContent)),
                     .seal_v2 = clear};
}

}  // namespace

int main() {
  // Exit code 2 stands for a failed setup, apart from the 1 of a missed goal.
  if (sodium_init() < 0) return 2;
  testing::TempDir site;
  // Has to finish before the gateway starts on the same directory and before ca.pem is loaded from
  // it below.
  if (std::system(("python3 " + kFakes + "/tls_ca.py " + site.path().string()).c_str()) != 0) return 2;
  testing::Child gateway({"python3", kFakes + "/push_gateway.py", "serve", site.path().string()});
  // The first line the gateway prints is used as its port, so this read also holds the bench back
  // until the gateway has got that far.
  const std::string port = gateway.read_line();
  Key32 seed, content_key;
  seed.fill(1);
  content_key.fill(2);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the first push. The handle in it has to match the one in push_of.
  std::ofstream(site.path() / "_keys.json") << R"({"h-bench":")" << encoding::base64_encode(content_key) << R"("})";

  HttpClientOptions options;
  options.tls = *HttpsTlsConfig::from_ca_file(site.path() / "ca.pem");
  const PushSender sender("https://127.0.0.1:" + port, seed, options);
  boost::asio::io_context io;
  std::vector<double> ms;
  int failures = 0;
  // The completion handler throws an exception again, so it leaves io.run() instead of being lost
  // with the coroutine.
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    const GatewayPush first = push_of(content_key, 1);
    (void)co_await sender.send(first);  // the first opens the connection
    for (int i = 0; i < kPushes; ++i) {
      // Counters run from 2 to 301, after the 1 of the first push, so none repeats. Building the
      // push before the clock starts keeps sealing out of the measured time.
      const GatewayPush push = push_of(content_key, static_cast<std::uint64_t>(i) + 2);
      const auto start = Clock::now();
      auto sent = co_await sender.send(push);
      // A failed push is timed too; the failure count then makes the exit code 1.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!sent) ++failures;
    }
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  const double p50 = percentile(ms, 0.5);
  std::printf("push to the fake gateway (kept connection, %d pushes, %d failed): p50 %.3f ms, p95 %.3f ms, max %.3f ms"
              " (goal p50 < 2 ms)\n",
              kPushes, failures, p50, percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()));

  // Seal + sign as a push does it, against the bare primitives on the same sizes.
  const SigningKey signer(seed);
  auto ours_start = Clock::now();
  // Takes a byte of each result and is printed at the end, so the compiler cannot drop the work as
  // unused.
  std::size_t sink = 0;
  for (int i = 0; i < kSeals; ++i) {
    const SealV2 clear{.kind = "turn_done", .computer_id = std::string(64, 'c'), .counter = static_cast<std::uint64_t>(i)};
    const Bytes sealed = seal_v2(content_key, clear, kContent);
    const auto signature = signer.sign(request_signing_text("POST", "/v1/push", 1700000000, std::string(32, '0'),
                                                            encoding::base64_encode(sealed)));
    sink += sealed[0] + signature[0];
  }
  const double ours = std::chrono::duration<double, std::micro>(Clock::now() - ours_start).count() / kSeals;

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // The key pair is made once, before the clock starts, so its cost is not in the bare figure.
  crypto_sign_seed_keypair(pk, sk, seed.data());
  // Room for the content and the authentication tag: 600 + 16 = 616 bytes.
  std::vector<unsigned char> out(kContent.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  // As long as the text a push signs is taken to be: 350 characters plus the base64 of the
  // content, 600 * 4 / 3 = 800, together 1150.
  const std::string signed_text(350 + kContent.size() * 4 / 3, 's');
  unsigned char nonce[12] = {}, sig[64];
  auto bare_start = Clock::now();
  for (int i = 0; i < kSeals; ++i) {
    unsigned long long length = 0;
    nonce[0] = static_cast<unsigned char>(i);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &length, reinterpret_cast<const unsigned char*>(kContent.data()),
                                              kContent.size(), nullptr, 0, nullptr, nonce, content_key.data());
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), sk);
    sink += out[0] + sig[0];
  }
  const double bare = std::chrono::duration<double, std::micro>(Clock::now() - bare_start).count() / kSeals;
  std::printf("seal + sign per push: ours %.2f us (key derivation, AAD, seal, base64, body digest, signature), libsodium bare seal and sign %.2f us (%zu)\n", ours,
              bare, sink % 2);
  // A single failed push fails the run even when the median is good; a p50 of exactly 2.0 ms
  // misses the goal.
  return p50 < 2.0 && failures == 0 ? 0 : 1;
}
