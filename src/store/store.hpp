// store.hpp: the handle to "yarro-wells.db", where everything the service remembers lives.
// Copies share one connection behind one lock; every method takes the lock for its own
// statements only and runs synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace yw::store {

namespace internal {
struct StoreState;
struct Access;
}  // namespace internal

// The wall clock as signed Unix milliseconds, truncated; 0 before 1970.
std::int64_t now_ms();

// A message waiting for its agent, as listed with the agent.
struct QueuedMessage {
  std::string id;
  std::string text;
  std::uint32_t image_count = 0;
  std::int64_t created_at = 0;

  bool operator==(const QueuedMessage&) const = default;
};

class Store final {
 public:
  // Opens (creating the file, never its folder), migrates and, when much of the file is free,
  // compacts. Fails with "cannot open <path>" or "migration <n> failed" and the cause below.
  static Result<Store> open(const std::filesystem::path& file);

  // Settings: single text values under fixed or prefixed keys.
  Result<void> set_setting(std::string_view key, std::string_view value) const;
  // Empty when the key has no row.
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Deleting an absent key succeeds.
  Result<void> delete_setting(std::string_view key) const;

  // The two logs never fail their caller: a write that fails is logged as a warning, and the
  // action it records goes on.
  void audit(std::string_view actor, std::string_view action, std::string_view detail) const;
  void security_log(std::string_view actor, std::string_view action) const;

  // Whether any agent or phone was ever recorded, archived agents and revoked phones included:
  // tells an existing installation from a new one.
  Result<bool> has_agents_or_devices() const;

  // Start-up clean-up. Marks the agents that the previous run left starting, idle, running or
  // waiting for input as closed, clears the live state of every closed or failed agent and
  // drops the decisions still waiting for delivery; returns how many agents it closed.
  Result<std::uint64_t> close_stale_agents() const;
  // Deletes the login sessions whose expiry is now or earlier.
  Result<void> purge_expired_auth_sessions() const;
  // Deletes every pairing that was waiting for confirmation.
  Result<void> clear_pending_devices() const;

  // Queued messages, by created_at and then in the order they were queued.
  Result<std::vector<QueuedMessage>> queued_messages(std::string_view agent_id) const;
  // True when a row was deleted, false when the message was not queued (already sent).
  Result<bool> delete_queued_message(std::string_view agent_id, std::string_view message_id) const;
  // All or none: one transaction; ids that are not queued are skipped.
  Result<void> remove_queued_messages(std::string_view agent_id,
                                      std::span<const std::string> message_ids) const;

  // Deleting a pair that has no row succeeds.
  Result<void> delete_pending_decision(std::string_view agent_id,
                                       std::string_view request_id) const;

 private:
  friend struct internal::Access;
  explicit Store(std::shared_ptr<internal::StoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::StoreState> state_;
};

}  // namespace yw::store
