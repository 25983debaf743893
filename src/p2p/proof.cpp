/*
 * Builds the message both sides sign, checks the phone's signature over it, signs the computer's
 * answer and counts the proofs admitted at once. A frame read from the stream goes to the check,
 * which builds the message twice from the same transcript, keys and nonce, changing only the role.
 * The limiter is a pair of shared atomic counters: acquiring takes one off, and the permit adds it
 * back when it is destroyed or overwritten.
 */
#include "p2p/proof.hpp"

#include <boost/asio/awaitable.hpp>

#include "p2p/crypto.hpp"
#include "peer/endpoint.hpp"
#include "peer/tls/identity.hpp"

namespace yw::p2p {

namespace proof {

namespace {

// Most significant byte first: 300 becomes 0, 0, 1, 44.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length before each part fixes where the hello ends. Without it, "ab" then "c" would hash the
// same as "a" then "bc".
std::array<std::uint8_t, 32> transcript_digest(const ProofTranscript& t) {
  std::vector<std::uint8_t> data;
  data.reserve(8 + t.hello.size() + t.reply.size());
  put_u32(data, static_cast<std::uint32_t>(t.hello.size()));
  put(data, t.hello);
  put_u32(data, static_cast<std::uint32_t>(t.reply.size()));
  put(data, t.reply);
  return sha256(data);
}

}  // namespace

std::vector<std::uint8_t> proof_message(const ProofTranscript& transcript, Role role, Key phone_key,
                                        Key computer_key, std::span<const std::uint8_t, 32> phone_nonce) {
  std::vector<std::uint8_t> out;
  // 165 is 4 for the number, 1 for the role and five fields of 32. With the 23-byte label that
  // makes 188. Every field has a fixed width, so none needs a length prefix.
  out.reserve(kLabel.size() + 165);
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  put_u32(out, 1);
  out.push_back(static_cast<std::uint8_t>(role));
  put(out, phone_key);
  put(out, computer_key);
  put(out, phone_nonce);
  put(out, transcript.computer_nonce);
  put(out, transcript_digest(transcript));
  return out;
}

Result<Signature> answer(const ProofTranscript& transcript, std::span<const std::uint8_t> payload, Key phone_key,
                         const peer::SecretKey& computer) {
  // Must come first: the fixed-size subspans below require at least 96 bytes.
  if (payload.size() != kPhoneProofBytes) return fail("invalid phone proof length");
  auto phone_nonce = payload.subspan<0, 32>();
  auto signature = payload.subspan<32, 64>();
  const auto& computer_key = computer.public_key().bytes();
  // The computer puts in its own public key, so a proof signed for another computer does not
  // verify.
  auto phone_message = proof_message(transcript, Role::kPhone, phone_key, computer_key, phone_nonce);
  if (!verify_ed25519(phone_key, phone_message, signature))
    return fail("invalid phone proof", Error("signature verification failed"));
  // Reached only after the phone's signature has verified, so a failed proof gets no signature
  // back.
  return computer.sign(proof_message(transcript, Role::kComputer, phone_key, computer_key, phone_nonce));
}

Task<Result<Signature>> verify_and_answer(const ProofTranscript& transcript, ByteSource& first_stream,
                                          Key phone_key, const peer::SecretKey& computer) {
  auto frame = co_await read_frame(first_stream, kProofFrameLimit);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (!*frame) co_return fail("no phone proof");
  co_return answer(transcript, **frame, phone_key, computer);
}

}  // namespace proof

ProofLimiter::Permit& ProofLimiter::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held until now goes back first; overwriting the pointer alone would lose its
    // count for good.
    if (pool_) pool_->fetch_add(1);
    // The move leaves the other permit's pointer null, so its destructor adds nothing.
    pool_ = std::move(other.pool_);
  }
  return *this;
}

ProofLimiter::Permit::~Permit() {
  if (pool_) pool_->fetch_add(1);
}

// The counters are shared with the permits, so a permit may outlive the limiter.
ProofLimiter::ProofLimiter(std::size_t per_pool)
    : paired_(std::make_shared<std::atomic<std::size_t>>(per_pool)),
      unpaired_(std::make_shared<std::atomic<std::size_t>>(per_pool)) {}

std::optional<ProofLimiter::Permit> ProofLimiter::try_acquire(bool paired) {
  auto& pool = paired ? paired_ : unpaired_;
  std::size_t left = pool->load();
  // A failed exchange reloads left, and the loop tests it again, so the count never goes below
  // zero. When two callers race for the last permit, the loser sees 0 and gets none.
  while (left > 0) {
    if (pool->compare_exchange_weak(left, left - 1)) return Permit(pool);
  }
  return std::nullopt;
}

std::optional<ProofLimiter::Permit> ProofLimiter::try_acquire(bool paired, const peer::Connection& connection) {
  auto permit = try_acquire(paired);
  if (!permit) connection.close(1, "too many pending proofs");
  return permit;
}

// A snapshot: other threads may change the count before the caller uses it.
std::size_t ProofLimiter::available(bool paired) const { return (paired ? paired_ : unpaired_)->load(); }

}  // namespace yw::p2p
