// proof.hpp: the stream proof. Right after the accepted reply the phone signs a message that
// binds both endpoint keys, a nonce from each side and the exact bytes of the hello and the
// reply; the computer checks it and answers with its own signature over the same message with
// the other role byte. The limiter bounds how many hellos and proofs are pending at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "p2p/frames.hpp"

namespace yw::peer {
class Connection;
class SecretKey;
}  // namespace yw::peer

namespace yw::p2p::proof {

inline constexpr std::string_view kLabel = "yarrowells-p2p-proof-v1";
inline constexpr std::size_t kPhoneProofBytes = 96;  // phone nonce, then its signature

using Key = std::span<const std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

enum class Role : std::uint8_t { kPhone = 1, kComputer = 2 };

struct ProofTranscript {
  Bytes hello;  // the hello frame's payload as received
  Bytes reply;  // the accepted reply's payload as written
  Nonce computer_nonce{};
};

std::vector<std::uint8_t> proof_message(const ProofTranscript& transcript, Role role, Key phone_key,
                                        Key computer_key, std::span<const std::uint8_t, 32> phone_nonce);

// Checks the phone's proof payload; returns the computer's answer.
Result<Signature> answer(const ProofTranscript& transcript, std::span<const std::uint8_t> payload, Key phone_key,
                         const peer::SecretKey& computer);

// Reads the phone's proof frame and checks it; the caller writes the answer frame and bounds
// the whole step in time.
Task<Result<Signature>> verify_and_answer(const ProofTranscript& transcript, ByteSource& first_stream,
                                          Key phone_key, const peer::SecretKey& computer);

}  // namespace yw::p2p::proof

namespace yw::p2p {

// Two pools of admissions, one for paired devices and one for phones that pair. A permit is
// given back when it is dropped.
class ProofLimiter final {
 public:
  static constexpr std::size_t kPermitsPerPool = 32;

  class Permit final {
   public:
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> pool) : pool_(std::move(pool)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    std::shared_ptr<std::atomic<std::size_t>> pool_;
  };

  explicit ProofLimiter(std::size_t per_pool = kPermitsPerPool);

  // Never waits: none when the chosen pool is empty.
  std::optional<Permit> try_acquire(bool paired);
  // The same; an empty pool closes the connection with code 1 and "too many pending proofs".
  std::optional<Permit> try_acquire(bool paired, const peer::Connection& connection);

  std::size_t available(bool paired) const;

 private:
  std::shared_ptr<std::atomic<std::size_t>> paired_;
  std::shared_ptr<std::atomic<std::size_t>> unpaired_;
};

}  // namespace yw::p2p
