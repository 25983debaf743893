// setup_status.hpp: the snapshot behind the panel's setup page: which agent programs are
// installed and signed in, whether an agent can run, whether screen capture works, paired
// phones, the start-at-sign-in task, Git and the update state. Blocking: run it on the
// blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "platform/environment.hpp"
#include "protocol/model_info.hpp"
#include "protocol/setup_status.hpp"

namespace yw::agent {
class Providers;
}  // namespace yw::agent

namespace yw::agent::setup {

// Only presence and shape are tested (a non-blank key variable, a credentials file, the
// "oauthAccount" member); no credential value is kept, logged or returned.
bool claude_signed_in(const platform::Environment& env, const std::filesystem::path& home);
bool codex_signed_in(const platform::Environment& env, const std::filesystem::path& home);
// Nothing when the program is not installed and for every ACP agent.
std::optional<bool> signed_in(const protocol::ProviderInfo& info, const platform::Environment& env,
                              const std::filesystem::path& home);

// Whether a screen capture works, tested at most every 15 seconds: rapid reloads of the setup
// page must not capture the screen each time. One per service; callers may overlap.
class ScreenCaptureCheck final {
 public:
  // Captures display `display` scaled to at most `max_width` pixels and gives the JPEG's size.
  using Capture = std::function<std::optional<std::size_t>(unsigned display, unsigned max_width)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ScreenCaptureCheck(Capture capture, Clock clock = &std::chrono::steady_clock::now);

  bool works();

 private:
  Capture capture_;
  Clock clock_;
  std::mutex mutex_;  // held while capturing: callers meanwhile wait and reuse the result
  std::optional<std::chrono::steady_clock::time_point> tested_at_;
  bool result_ = false;
};

struct SetupSources {
  const Providers& providers;
  std::string_view ios_invite_url;
  std::function<Result<std::uint64_t>()> paired_devices{};
  protocol::UpdateInfo update{};
  ScreenCaptureCheck& capture;
};

// Never fails: a check that cannot be made gives its fallback (not signed in, 0 devices, not
// managed, no capture, no path).
protocol::SetupStatus status(const SetupSources& sources);

}  // namespace yw::agent::setup
