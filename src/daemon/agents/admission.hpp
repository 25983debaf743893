// admission.hpp: the admission gate, a shared/exclusive lock that guards no data. Routine runs
// hold it shared; the updater takes it exclusively to drain them before an installation and
// keeps it while the installer runs. Agent work does not take it: the updater tests agents
// apart, and an agent must not wait for an installer that may never replace the service. A
// waiting exclusive holder keeps new shared holders out, so draining always ends.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/asio_fwd.hpp"

namespace yw::daemon::agents {

class AdmissionGate final {
 public:
  struct State;

  // Released when destroyed.
  class Hold final {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class AdmissionGate;
    Hold(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    void release();
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  // At most 2^29 - 1 shared holders at once.
  static constexpr std::size_t kSharedPlaces = (std::size_t{1} << 29) - 1;

  AdmissionGate();

  Task<Hold> shared() const;
  // None while the exclusive side is held or waited for, or every shared place is taken.
  std::optional<Hold> try_shared() const;
  Task<Hold> exclusive() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace yw::daemon::agents
