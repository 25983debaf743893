// context.hpp: what a request carries on its way through the dispatcher: who calls (the
// peer), the connection's switches and timeline subscriptions, and the shared service state.
// The WebSocket loop and a phone stream build the same context, so handlers never know the
// transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/session/transport.hpp"
#include "store/devices.hpp"

namespace yw::protocol {
struct AgentSummary;
struct Event;
struct TimelineItem;
}  // namespace yw::protocol

namespace yw::daemon {
struct AppState;
}  // namespace yw::daemon

namespace yw::daemon::session {

class ByteBudget;

// A connection's seven switches. Plain shared flags: `client.features` may flip them while
// the session loop reads them; each event sees them as they are when it is examined.
class ClientFeatures {
 public:
  enum Switch : unsigned { kEnglish, kAcp, kBackgroundHistory, kAway, kUpdate, kShared, kPairingConfirm };
  static constexpr unsigned kCount = 7;

  // `english` off; the other six on for the panel and off for anyone else.
  explicit ClientFeatures(bool panel);

  bool on(Switch s) const { return flags_[s].load(std::memory_order_relaxed); }
  void set(Switch s, bool value) { flags_[s].store(value, std::memory_order_relaxed); }

  // The words of a `client.features` call, compared byte for byte; words naming no switch
  // are ignored, and a switch whose word is missing goes off.
  void apply(const std::vector<std::string>& words, bool english);

  // The agent record as this client may see it: without finished background tasks unless
  // `background_history` is on.
  protocol::AgentSummary trim_background_tasks(protocol::AgentSummary agent) const;
  // The items as this client reads them: the computer-tool requests explained in its
  // language, trusted-command notices in English for an English client.
  void localize_items(std::vector<protocol::TimelineItem>& items) const;
  // The event to send to this client.
  protocol::Event adapt_event(const protocol::Event& event) const;
  // Whether adapt_event would change this event; when not, the shared text is sent as it is.
  bool adapts(const protocol::Event& event) const;

 private:
  std::atomic<bool> flags_[kCount];
};

// The agent ids whose timeline traffic a client receives; the lock is held for one lookup,
// insert or removal only.
class TimelineSubscriptions {
 public:
  bool contains(std::string_view agent_id) const;
  void add(std::string agent_id);
  void remove(std::string_view agent_id);

 private:
  mutable std::mutex lock_;
  std::set<std::string, std::less<>> ids_;
};

// Handed to every request task and handler. `device` is set by the device gate for a phone.
struct RequestContext {
  std::shared_ptr<AppState> app;
  Peer peer;
  std::shared_ptr<ClientFeatures> features;
  std::shared_ptr<TimelineSubscriptions> subscriptions;
  std::optional<store::DeviceAccess> device;
  // What replies in flight take together across connections (none: no such bound), and how
  // long a reply waits for room there before its request fails.
  std::shared_ptr<ByteBudget> replies{};
  std::chrono::milliseconds reply_wait{0};
  // The request's own id, set by the dispatcher for a handler that writes its whole frame.
  std::uint64_t request_id = 0;
};

}  // namespace yw::daemon::session
