// monitor.hpp: tells the path layer when the network may have changed. Address and route
// notifications of the system are funnelled into one actor, which waits until they have been
// quiet for a moment, rebuilds the interface state and publishes it when it differs. A clock
// check on the boot clock, which keeps counting while the computer sleeps, detects a wake-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "core/asio_fwd.hpp"
#include "core/watchable.hpp"
#include "netmon/interfaces.hpp"

namespace yw::netmon {

struct MonitorOptions {
  std::chrono::milliseconds debounce{250};
  std::chrono::milliseconds tick{15000};
  // Nanoseconds on a clock that runs on through suspend; CLOCK_BOOTTIME when empty.
  std::function<std::chrono::nanoseconds()> boot_clock;
};

struct MonitorError {
  struct ChannelClosed {};
  struct Actor {
    std::string source;  // the failure of the actor's creation
  };
  std::variant<ChannelClosed, Actor> kind;
  std::optional<std::source_location> meta;

  std::string display() const;  // "channel closed", "actor error"
  std::string report() const;   // the display text followed by its sources
};

// More than one and a half clock-check periods between two checks: the computer slept.
bool is_time_jump(std::chrono::nanoseconds elapsed);

class Monitor final {
 public:
  static Task<std::expected<Monitor, MonitorError>> create(boost::asio::any_io_executor io,
                                                           boost::asio::any_io_executor blocking,
                                                           MonitorOptions options = {});
  Monitor(Monitor&&) noexcept;
  Monitor& operator=(Monitor&&) noexcept;
  // Stops the actor; the notifications are unregistered.
  ~Monitor();

  interfaces::State interface_state() const;
  // The published state: every change wakes every watcher.
  const Watchable<interfaces::State>& watch() const;
  // A change noticed elsewhere; waits for room when 16 are queued.
  Task<std::expected<void, MonitorError>> network_change();

  // For tests: one system notification of `what` ("unicast change", "route change"), as the
  // notification reader delivers it; never waits.
  void inject_notification(std::string_view what);

  struct Shared;

 private:
  explicit Monitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace yw::netmon
