// pairing.hpp: the one door through which a hello that carries a pairing code goes. The
// handler decides with the owner; the connection handling only carries its answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "protocol/hello_reply.hpp"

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
  // Returns once the phone has gone.
  virtual Task<void> closed() = 0;
};

// A pairing the owner accepted. `finish` stores the device once the link is set up (with
// whether it proved itself); the phone is then connected as a paired device.
struct AcceptedPairing {
  std::string device_id;
  std::string device_name;
  std::function<Result<void>(bool proof_required)> finish;
};

using PairOutcome = std::variant<protocol::HelloRejectReason, AcceptedPairing>;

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

}  // namespace yw::daemon::phone
