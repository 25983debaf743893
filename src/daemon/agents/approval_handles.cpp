/*
 * Maps random handles to agent ids under one mutex, each entry living as long as the guard
 * returned for it.
 */
#include "daemon/agents/approval_handles.hpp"

#include <array>
#include <cstdint>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace yw::daemon::agents {

ApprovalHandleGuard::~ApprovalHandleGuard() {
  // The guard may outlive the registry; then there is nothing left to remove.
  if (auto registry = registry_.lock()) registry->remove(handle_);
}

std::unique_ptr<ApprovalHandleGuard> ApprovalHandles::register_agent(const std::string& agent_id) {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  std::string handle = encoding::base64url_encode(bytes);
  {
    std::lock_guard lock(mutex_);
    agents_[handle] = agent_id;
  }
  // weak_from_this() works only if a shared_ptr owns the registry. Dropping the returned guard
  // revokes the handle at once.
  return std::make_unique<ApprovalHandleGuard>(weak_from_this(), std::move(handle));
}

std::optional<std::string> ApprovalHandles::lookup(const std::string& handle) const {
  std::lock_guard lock(mutex_);
  auto found = agents_.find(handle);
  if (found == agents_.end()) return std::nullopt;
  return found->second;
}

std::size_t ApprovalHandles::size() const {
  std::lock_guard lock(mutex_);
  return agents_.size();
}

void ApprovalHandles::remove(const std::string& handle) {
  std::lock_guard lock(mutex_);
  agents_.erase(handle);
}

}  // namespace yw::daemon::agents
