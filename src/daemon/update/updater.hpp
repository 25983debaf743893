// updater.hpp: the self-update service. One check at a time fetches the signed release
// manifest, verifies it, and, when allowed and nothing is busy, streams the installer for this
// machine into the data folder's "updates", checks its size and digest, closes admission for
// routines and starts the installer outside the service's own process tree. The status record
// is published to clients on every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "core/version.hpp"
#include "daemon/agents/admission.hpp"
#include "daemon/hub.hpp"
#include "protocol/attempt.hpp"
#include "protocol/update_info.hpp"
#include "store/store.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw {
class HttpsTlsConfig;
}

namespace yw::daemon::update {

inline constexpr std::string_view kAttemptKey = "update_attempt";
inline constexpr std::string_view kManualMessage = "update checks are off (update_url is empty)";
inline constexpr std::string_view kWaitingMessage = "waiting for agents and routines to finish";
inline constexpr std::uint64_t kMaxInstallerSize = 209'715'200;  // 200 MiB
inline constexpr std::size_t kManifestLimit = 1'048'576;
inline constexpr std::size_t kSignatureLimit = 1'024;

// The built-in release public key, used when the configuration names none. No release key
// ships with the source: the all-zero key is refused by every check, so only a configured
// `update_key` verifies manifests.
inline constexpr std::string_view kBuiltInReleaseKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

struct Timings {
  std::chrono::milliseconds first_check{180'000};
  std::chrono::milliseconds period{21'600'000};     // 6 hours
  std::chrono::milliseconds waiting{600'000};       // while an update waits for idle work
  std::chrono::milliseconds install_retry{20'000};  // an install request while work is busy
  std::chrono::milliseconds install_give_up{21'600'000};
  std::chrono::milliseconds restart_watch{300'000};  // the installer's time to replace us
  std::chrono::milliseconds metadata_limit{60'000};  // each manifest or signature request
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds read_limit{60'000};
  // A server that trickles cannot hold the check lock for ever.
  std::chrono::milliseconds download_limit{1'800'000};
};

// Starts the installer at `path`; the error is the operating system's.
using InstallerStart = std::function<Result<void>(const std::filesystem::path& path)>;

struct UpdaterOptions {
  std::string update_url{};
  std::string update_key{};
  bool auto_update = true;
  std::filesystem::path data_dir{};
  store::Store store;
  Hub hub{};
  agents::AdmissionGate admission{};  // shares the service's gate
  std::shared_ptr<const boost::asio::any_io_executor> executor{};
  std::shared_ptr<const boost::asio::any_io_executor> blocking{};  // where the installer is started
  std::string current{kProgramVersion};
  Timings timings{};
  std::shared_ptr<const HttpsTlsConfig> tls{};  // none: the system's CA store
  InstallerStart start_installer{};             // none: `start_installer` below
};

// What one run found, when it did not fail.
struct CheckOutcome {
  std::optional<std::string> latest;
  std::string status;
  std::optional<std::string> message;
};

class Updater final : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> create(UpdaterOptions options);
  // Without the stop before it, its tasks are cut short unawaited.
  ~Updater();

  protocol::UpdateInfo status_snapshot() const;
  bool automatic() const { return auto_; }

  // The outcome of an installer run before this start; once, before the loop starts.
  void settle_last_attempt();
  // The periodic loop, when automatic updates are on; it ends when `alive` is gone, or at the
  // stop.
  void spawn_loop(std::weak_ptr<const void> alive);
  // The body of `update.install`: starts the install task unless one is pending.
  protocol::UpdateInfo request_install(std::weak_ptr<const void> alive);
  // One check now (never fails: a failure lands in the status). Without `wait`, a check
  // already running makes this return the status at once.
  Task<protocol::UpdateInfo> check_now(bool install, bool wait);
  // One look now, after a check already running: the status it leaves, or its failure.
  Task<Result<protocol::UpdateInfo>> check_once();

  // The status steps of an installation; each publishes.
  void mark_downloading(const std::string& version);
  void set_progress(float fraction);
  void mark_verifying();
  void mark_installing();
  void mark_restarting();
  void mark_failed(std::string message);
  void clear_requested();
  void record_result(const std::variant<Error, CheckOutcome>& result, std::optional<std::string> stale);

  // Whether an installation holds admission closed.
  bool holds_admission() const;

  // Cancels the periodic loop, an install request's retries and the watch after a restart,
  // and waits for their end; none starts after it.
  Task<void> stop();

  struct Impl;

 private:
  explicit Updater(UpdaterOptions options);
  Task<Result<protocol::UpdateInfo>> check(bool install, bool wait);
  Task<Result<CheckOutcome>> run_update(bool install, protocol::ReleaseHistory& history);
  Task<void> verify_after_restart();
  void publish(protocol::UpdateInfo info) const;

  UpdaterOptions options_;
  std::string url_;
  std::string public_key_;
  std::filesystem::path download_dir_;
  bool auto_ = false;
  mutable std::mutex status_mutex_;
  protocol::UpdateInfo status_;
  mutable std::mutex hold_mutex_;
  std::optional<agents::AdmissionGate::Hold> admission_hold_;
  std::shared_ptr<Impl> impl_;
  // The loop, the install requests and the watch after a restart.
  std::optional<TaskGroup> tasks_;
};

// Agents starting, running, waiting for input, with queued messages or open background
// tasks, or a routine run that is running.
Result<bool> work_in_progress(const store::Store& store);
// What holds an update back: "agent <id> \"<title>\"" or "a routine run"; none when idle.
Result<std::optional<std::string>> work_holder(const store::Store& store);

// The non-empty lines of a notes text, trimmed.
std::vector<std::string> note_lines(std::string_view text);

// "<version>-<last part of the address>", both kept to [A-Za-z0-9._-]; "installer" for a last
// part that is empty or "..".
std::string installer_file_name(std::string_view version, std::string_view url);

// Starts `path` with the arguments "/S" and "/autostart", its standard streams on /dev/null,
// outside the service's process tree: a transient unit of the user's systemd when the service
// runs under systemd (the service's own unit's stop must not end it), else a new session.
Result<void> start_installer(const std::filesystem::path& path);

// Lower-case hex SHA-256 of a file's bytes, read in pieces.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace yw::daemon::update
