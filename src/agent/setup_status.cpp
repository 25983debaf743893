/*
 * Builds the setup snapshot from the agents' environment, files in the home folder, the provider
 * list and a cached capture test. Each provider is first turned into a state with its sign-in
 * answer, and readiness is then worked out from those states. Sign-in has three outcomes, yes, no
 * and unknown, and unknown does not stand in the way of readiness. ScreenCaptureCheck alone
 * carries state from one call to the next, under its mutex.
 */
#include "agent/setup_status.hpp"

#include <fstream>
#include <sstream>

#include "agent/env.hpp"
#include "agent/providers.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "json/value.hpp"
#include "platform/startup_task.hpp"

namespace yw::agent::setup {

namespace fs = std::filesystem;
using protocol::ProviderId;

namespace {

using namespace std::chrono_literals;
// Measured from the clock reading taken before the capture; a result exactly 15 seconds old is
// tested again.
constexpr auto kCaptureReuse = 15s;
constexpr std::size_t kWorkingJpegBytes = 1024;  // a blank or failed capture is smaller

// A blank match does not end the search, since the same name in another letter case may follow
// with a value.
bool has_key_variable(const platform::Environment& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (text::ascii_lowercase(key) == text::ascii_lowercase(name) && !text::trim(value).empty())
      return true;
  }
  return false;
}

// Follows links, so a dangling link counts as absent, while a folder counts as present. With the
// error code a failed lookup gives false instead of throwing.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The member may hold anything but null, even an empty object.
bool has_oauth_account(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  auto parsed = json::parse(content.str());
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* account = parsed->find("oauthAccount");
  return account != nullptr && !account->is_null();
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return text::to_valid_utf8(path.string());
}

}  // namespace

bool claude_signed_in(const platform::Environment& env, const fs::path& home) {
  return has_key_variable(env, "ANTHROPIC_API_KEY") || has_key_variable(env, "CLAUDE_CODE_OAUTH_TOKEN") ||
         entry_exists(home / ".claude" / ".credentials.json") || has_oauth_account(home / ".claude.json");
}

bool codex_signed_in(const platform::Environment& env, const fs::path& home) {
  return has_key_variable(env, "OPENAI_API_KEY") || entry_exists(home / ".codex" / "auth.json");
}

// An ACP agent gets "unknown" rather than false, which lets status() count it as ready.
std::optional<bool> signed_in(const protocol::ProviderInfo& info, const platform::Environment& env,
                              const fs::path& home) {
  if (!info.installed) return std::nullopt;
  switch (info.provider.which()) {
    case ProviderId::Which::kClaude: return claude_signed_in(env, home);
    case ProviderId::Which::kCodex: return codex_signed_in(env, home);
    case ProviderId::Which::kAcp: break;
  }
  return std::nullopt;
}

ScreenCaptureCheck::ScreenCaptureCheck(Capture capture, Clock clock)
    : capture_(std::move(capture)), clock_(std::move(clock)) {}

// The clock is read after the lock is taken, so a caller that waited for another's capture
// compares a current time with the new tested_at_. Failures are kept for the same period as
// successes.
bool ScreenCaptureCheck::works() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // A clock that reads earlier than the stored time counts as fresh.
  if (tested_at_ && now - *tested_at_ < kCaptureReuse) return result_;
  auto size = capture_ ? capture_(1, 320) : std::nullopt;
  // Strictly greater: 1025 bytes pass, 1024 do not, and no size at all is a failure.
  result_ = size && *size > kWorkingJpegBytes;
  tested_at_ = now;
  return result_;
}

protocol::SetupStatus status(const SetupSources& sources) {
  protocol::SetupStatus out;
  // What agent processes receive, not our own process environment.
  const platform::Environment env = sources.providers.system_env();
  for (const protocol::ProviderInfo& info : sources.providers.list()) {
    out.providers.push_back(protocol::ProviderState{
        .provider = std::string(info.provider.text()),
        .name = info.name,
        .installed = info.installed,
        .version = info.version,
        .signed_in = info.installed ? signed_in(info, env, paths::home_dir()) : std::nullopt,
    });
  }
  for (const protocol::ProviderState& state : out.providers) {
    // An empty optional differs from false, so an installed agent with unknown sign-in makes the
    // setup ready; a definite false does not.
    if (state.installed && state.signed_in != false) out.ready = true;
  }
  out.screen_capture_works = sources.capture.works();
  if (auto url = text::trim(sources.ios_invite_url); !url.empty()) out.ios_invite_url = std::string(url);
  if (sources.paired_devices) {
    auto count = sources.paired_devices();
    out.paired_devices = count ? *count : 0;
  }
  out.managed = platform::find_startup_task().has_value();
  out.app_path = executable_path();
  // Looked up with the agents' environment, so this tells whether agents would find Git.
  out.git = env::which("git", env).has_value();
  out.update = sources.update;
  // Grants that this system needs from nobody; the panel shows them as given.
  out.platform = "linux";
  out.accessibility = true;
  out.screen_recording = true;
  out.full_disk_access = true;
  out.automation = true;
  return out;
}

}  // namespace yw::agent::setup
