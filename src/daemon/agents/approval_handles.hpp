// approval_handles.hpp: the handles that tie an agent's computer-tools server back to its
// agent. A handle is a credential: 43 characters of URL-safe base64 from 32 random bytes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace yw::daemon::agents {

class ApprovalHandles;

// Removes its handle when dropped.
class ApprovalHandleGuard final {
 public:
  ApprovalHandleGuard(std::weak_ptr<ApprovalHandles> registry, std::string handle)
      : registry_(std::move(registry)), handle_(std::move(handle)) {}
  ApprovalHandleGuard(const ApprovalHandleGuard&) = delete;
  ApprovalHandleGuard& operator=(const ApprovalHandleGuard&) = delete;
  ~ApprovalHandleGuard();
  const std::string& handle() const { return handle_; }

 private:
  std::weak_ptr<ApprovalHandles> registry_;
  std::string handle_;
};

class ApprovalHandles final : public std::enable_shared_from_this<ApprovalHandles> {
 public:
  std::unique_ptr<ApprovalHandleGuard> register_agent(const std::string& agent_id);
  std::optional<std::string> lookup(const std::string& handle) const;
  std::size_t size() const;

 private:
  friend class ApprovalHandleGuard;
  void remove(const std::string& handle);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> agents_;
};

}  // namespace yw::daemon::agents
