// pairing.hpp: the one door through which a hello that carries a pairing code goes, and the
// pairing behind it: the offer the owner opens, the phone that waits for the owner's answer,
// and the failed attempts with their limits. The connection handling only carries answers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "peer/endpoint_address.hpp"
#include "protocol/device_info.hpp"
#include "protocol/hello_reply.hpp"
#include "store/store.hpp"

namespace yw::daemon::phone {

struct PairRequest {
  std::string device_id;  // the phone's key, 64 lower-case hex digits
  std::string code;       // as the phone sent it
  std::string device_name;
  std::string platform;
  bool confirm = false;  // the phone shows a number for the owner to compare
};

// What a pairing may do with the phone's connection while the owner decides.
class PairingWire {
 public:
  virtual ~PairingWire() = default;
  // Writes the `pending` reply on the first stream.
  virtual Task<Result<void>> send_pending(std::optional<std::string> number) = 0;
  // Calls `gone` once, when the phone has gone; may outlive the wire.
  virtual void on_closed(std::function<void()> gone) = 0;
  // Keeps the silent connection from its idle time-out until `*stop` is set.
  virtual void keep_alive(std::shared_ptr<std::atomic<bool>> stop) = 0;
};

// A pairing the owner accepted. `finish` stores the device once the link is set up (with
// whether it proved itself); the phone is then connected as a paired device.
struct AcceptedPairing {
  std::string device_id;
  std::string device_name;
  std::function<Result<void>(bool proof_required)> finish;
};

// The pairing could not be recorded: the phone is told nothing it could take for a verdict.
struct PairingFailed {
  Error error;
};

using PairOutcome = std::variant<protocol::HelloRejectReason, AcceptedPairing, PairingFailed>;

class PairingHandler {
 public:
  virtual ~PairingHandler() = default;
  virtual Task<PairOutcome> pair_hello(PairRequest request, PairingWire& wire) = 0;
};

// While no pairing offer can be opened, every code names none.
class NoOpenOffers final : public PairingHandler {
 public:
  Task<PairOutcome> pair_hello(PairRequest request, PairingWire& wire) override;
};

// The four digits both screens show: from the computer's id, the phone's id and the code.
std::string confirmation_number(std::span<const std::uint8_t, 32> computer_id, std::string_view phone_id,
                                std::string_view code);

struct PairingLimits {
  std::int64_t offer_life = 300'000;  // ms
  std::int64_t failure_life = 30'000;
  std::uint32_t phone_failures = 5;
  std::uint32_t all_failures = 32;
  std::uint32_t wrong_codes = 5;
  std::int64_t answer_window = 120'000;
  std::chrono::milliseconds endpoint_wait{5'000};
};

struct PairingOptions {
  store::Store store;
  std::array<std::uint8_t, 32> computer_id{};
  std::string computer_name;
  // The endpoint's address once it is online, or as it is when the wait runs out.
  std::function<Task<peer::EndpointAddress>(std::chrono::milliseconds wait)> address;
  std::function<std::int64_t()> clock = store::now_ms;
  PairingLimits limits{};
};

// The pairing state of the phone link: one offer, at most one waiting phone.
class Pairing final : public PairingHandler, public std::enable_shared_from_this<Pairing> {
 public:
  explicit Pairing(PairingOptions options);

  // Announces the waiting phone (or none) to every client; set once the clients exist.
  void set_announce(std::function<void(std::optional<protocol::PendingDevice>)> announce);
  // Called outside every lock when a phone starts waiting for the owner (the notification).
  void set_on_waiting(std::function<void(const protocol::PendingDevice&)> on_waiting);

  // The offer as the computer shows it; `refresh` renews the code, `setup` renews an
  // expired one while no phone is paired.
  Task<Result<protocol::PairingOfferInfo>> offer(bool refresh, bool setup);
  std::optional<protocol::PendingDevice> pending() const;
  // The owner's answer to the waiting phone `id`; the refusal text otherwise.
  Result<void> answer(std::string_view id, bool accept);

  Task<PairOutcome> pair_hello(PairRequest request, PairingWire& wire) override;

  // The rules alone, without a connection: exposed for the handler's own tests.
  struct Waiting;
  using Judged = std::variant<protocol::HelloRejectReason, std::shared_ptr<Waiting>, PairingFailed>;
  Judged judge(const PairRequest& request);
  // The connection handling's clean-up once the wait for `id` ended.
  void clear(std::string_view id);
  // Stores the accepted phone.
  Result<void> finish(const protocol::PendingDevice& pending, bool proof_required);

  struct Signal;
  struct Waiting {
    protocol::PendingDevice device;
    // The one-shot answer: set once under `lock`, then `signal` wakes the waiting connection,
    // as do its end and the window's.
    std::mutex lock;
    std::optional<bool> accepted;
    bool receiver_gone = false;
    std::shared_ptr<Signal> signal;
  };

 private:
  struct Failure {
    std::uint32_t count = 0;
    std::int64_t until = 0;
  };
  void renew_code(std::int64_t now);
  void announce() const;

  PairingOptions options_;
  mutable std::mutex lock_;
  std::shared_ptr<Waiting> waiting_;
  bool answered_ = false;  // the waiting phone's answer has been taken
  std::string code_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::int64_t expires_at_ = 0;
  std::uint32_t wrong_codes_ = 0;

  mutable std::mutex hooks_lock_;
  std::function<void(std::optional<protocol::PendingDevice>)> announce_;
  std::function<void(const protocol::PendingDevice&)> on_waiting_;
};

}  // namespace yw::daemon::phone
