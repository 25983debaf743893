/*
 * Fetches a signed release manifest, decides whether its version can be installed now, downloads
 * and checks the installer, and starts it. The periodic loop, an install request and a one-off
 * check all go through check, which uses a one-slot channel to let one run work at a time.
 * run_update does the work and keeps status_ current, and changes to it are published as events.
 * Before the launch the admission gate is closed and its hold stored in the object, which makes
 * later checks return early. If this process is not replaced, verify_after_restart gives the hold
 * back.
 */
#include "daemon/update/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/update/history.hpp"
#include "json/record.hpp"
#include "platform/launch.hpp"
#include "protocol/event.hpp"
#include "protocol/release_manifest.hpp"
#include "protocol/version.hpp"

namespace yw::daemon::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "yarro_wells::update";
using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

bool same_digest(std::string_view a, std::string_view b) {
  a = text::trim(a);
  b = text::trim(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Owns an OpenSSL digest context; copying is deleted because two owners would free it twice. Call
// add as often as needed and then hex once, since hex finalises the context and it takes no more
// data without a new init.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, out, &size);
    return encoding::hex_encode(std::span<const std::uint8_t>(out, size));
  }

 private:
  EVP_MD_CTX* ctx_;
};

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool busy_status(protocol::AgentStatus s) {
  using S = protocol::AgentStatus;
  return s == S::kStarting || s == S::kRunning || s == S::kNeedsInput;
}

std::string keep_name_chars(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
      out += c;
  return out;
}

// An unset PATH falls back to two system directories. For "/opt/bin::/bin" the loop tries
// /opt/bin, skips the empty piece and tries /bin.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Left behind, the record makes the next start report this attempt's outcome once more.
void forget_attempt(const store::Store& store, std::string_view which) {
  if (auto deleted = store.delete_setting(kAttemptKey); !deleted)
    log::error(kTarget, fmt::format("cannot forget the update attempt {}; the next start reports it again: {}", which,
                                    deleted.error().full()));
}

}  // namespace

struct Updater::Impl {
  // A capacity of one makes the channel a lock that coroutines can wait for without blocking a
  // thread: sending takes it, receiving frees it.
  explicit Impl(const asio::any_io_executor& executor) : check_lock(executor, 1) {}
  LockChannel check_lock;  // a value inside: a check runs
};

namespace {

// Frees the lock on every way out of the coroutine, exceptions included. Create one only after a
// send has succeeded, or it would take out the value of another run.
struct CheckGuard {
  std::shared_ptr<Updater::Impl> impl;
  ~CheckGuard() { impl->check_lock.try_receive([](boost::system::error_code) {}); }
};

}  // namespace

std::shared_ptr<Updater> Updater::create(UpdaterOptions options) {
  return std::shared_ptr<Updater>(new Updater(std::move(options)));
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  url_ = std::string(text::trim(options_.update_url));
  public_key_ = std::string(text::trim(options_.update_key));
  if (public_key_.empty()) public_key_ = std::string(kBuiltInReleaseKey);
  download_dir_ = options_.data_dir / "updates";
  // The periodic loop needs both the option and an address; without an address, check does no work
  // either.
  auto_ = options_.auto_update && !url_.empty();
  status_.current = options_.current;
  status_.enabled = options_.auto_update;
  status_.status = "idle";
  if (url_.empty()) {
    status_.status = "manual";
    status_.message = std::string(kManualMessage);
  }
  impl_ = std::make_shared<Impl>(*options_.executor);
  tasks_.emplace(*options_.executor, "updater");
}

Updater::~Updater() {
  if (tasks_) tasks_->abort();
}

Task<void> Updater::stop() { co_await tasks_->stop(); }

protocol::UpdateInfo Updater::status_snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

bool Updater::holds_admission() const {
  std::lock_guard lock(hold_mutex_);
  return admission_hold_.has_value();
}

void Updater::publish(protocol::UpdateInfo info) const {
  options_.hub.publish(protocol::Event(protocol::Event::UpdateChanged{std::move(info)}));
}

namespace {
// Applies f and copies the status under one lock, so an event carries a consistent state and is
// published with the mutex free. f must not lock that mutex again, since std::mutex is not
// recursive.
template <class F>
protocol::UpdateInfo changed(std::mutex& mutex, protocol::UpdateInfo& status, F&& f) {
  std::lock_guard lock(mutex);
  f(status);
  return status;
}
}  // namespace

void Updater::mark_downloading(const std::string& version) {
  publish(changed(status_mutex_, status_, [&](auto& s) {
    s.status = "installing";
    s.stage = "downloading";
    s.progress = 0.0f;
    s.latest = version;
    s.message.reset();
  }));
}

void Updater::set_progress(float fraction) {
  publish(changed(status_mutex_, status_, [&](auto& s) { s.progress = fraction; }));
}

void Updater::mark_verifying() {
  publish(changed(status_mutex_, status_, [&](auto& s) {
    s.stage = "verifying";
    s.progress.reset();
  }));
}

void Updater::mark_installing() {
  publish(changed(status_mutex_, status_, [&](auto& s) {
    s.status = "installing";
    s.stage = "installing";
    s.progress.reset();
  }));
}

void Updater::mark_restarting() {
  publish(changed(status_mutex_, status_, [&](auto& s) { s.stage = "restarting"; }));
}

void Updater::mark_failed(std::string message) {
  publish(changed(status_mutex_, status_, [&](auto& s) {
    s.status = "error";
    s.stage.reset();
    s.progress.reset();
    s.requested = false;
    s.message = std::move(message);
  }));
}

void Updater::clear_requested() {
  publish(changed(status_mutex_, status_, [&](auto& s) { s.requested = false; }));
}

// Turns the end of a run into the public status. A failure clears the release details, so none
// from an earlier check stand beside the error.
void Updater::record_result(const std::variant<Error, CheckOutcome>& result, std::optional<std::string> stale) {
  std::optional<std::string> failure;
  if (auto* error = std::get_if<Error>(&result)) {
    failure = error->full();
    log::warn(kTarget, "update check failed: " + *failure);
  }
  publish(changed(status_mutex_, status_, [&](auto& s) {
    s.checked_at = store::now_ms();
    if (failure) {
      s.status = "error";
      s.stage.reset();
      s.progress.reset();
      s.latest.reset();
      s.size.reset();
      s.notes.clear();
      s.notes_en.clear();
      s.message = failure;
    } else {
      const auto& outcome = std::get<CheckOutcome>(result);
      // "installing" means that the installer was launched, so the stage set by mark_restarting
      // has to stay.
      if (outcome.status != "installing") {
        s.stage.reset();
        s.progress.reset();
      }
      s.status = outcome.status;
      s.latest = outcome.latest;
      s.message = outcome.message;
    }
    // The warning is added to an existing message and does not replace it: "x" becomes "x; no new
    // release seen for 31 days".
    if (stale) s.message = s.message && !s.message->empty() ? *s.message + "; " + *stale : *stale;
  }));
}

// Names the first work found that stands in the way of an update, or gives an empty optional.
// Besides its status, a non-empty queue or a background task with no end time makes an agent busy,
// so one that looks idle can still hold an update back.
Result<std::optional<std::string>> work_holder(const store::Store& store) {
  auto agents = store.list_agents(true);
  if (!agents) return std::unexpected(std::move(agents.error()));
  for (const auto& agent : *agents) {
    bool busy = busy_status(agent.status) || !agent.queued.empty();
    for (const auto& task : agent.background) busy = busy || !task.ended_at;
    if (busy) return "agent " + agent.id + " \"" + agent.title + "\"";
  }
  auto running = store.any_job_running();
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running) return std::optional<std::string>("a routine run");
  return std::optional<std::string>();
}

Result<bool> work_in_progress(const store::Store& store) {
  auto holder = work_holder(store);
  if (!holder) return std::unexpected(std::move(holder.error()));
  return holder->has_value();
}

std::vector<std::string> note_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (auto kept = text::trim(line); !kept.empty()) out.emplace_back(kept);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Builds a single path component, so that a version or address from the manifest cannot lead out
// of the download folder. Query and fragment are cut first, so a slash inside them is not taken
// for the last separator: version 1.4.0 with "/dl/setup.run?x=a/b" gives "1.4.0-setup.run".
std::string installer_file_name(std::string_view version, std::string_view url) {
  std::string_view piece = url.substr(0, url.find_first_of("?#"));
  auto slash = piece.rfind('/');
  if (slash != std::string_view::npos) piece.remove_prefix(slash + 1);
  std::string name = piece == ".." ? "" : keep_name_chars(piece);
  // Tested after filtering, since dropping characters can leave a dot name: ".%." turns into "..".
  if (name.empty() || name == "." || name == "..") name = "installer";
  return keep_name_chars(version) + "-" + name;
}

Result<std::string> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(e)));
    }
    if (n == 0) break;
    digest.add(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.hex();
}

// Success means that the installer was started, not that it finished. The call can block in
// waitpid, so run_update makes it on the blocking executor.
Result<void> start_installer(const fs::path& path) {
  const std::vector<std::string> args{path.string(), "/S", "/autostart"};
  // Under systemd the service's unit owns every process it starts; a transient unit of its
  // own keeps the installer alive when it stops ours.
  if (std::getenv("INVOCATION_ID") && on_path("systemd-run")) {
    // With Type=exec, systemd-run reports success only after the installer's binary has been
    // executed, so its exit status can decide on the fallback. The timestamp keeps the unit name
    // apart from earlier attempts.
    std::vector<std::string> argv{"systemd-run", "--user", "--collect", "--quiet", "--property=Type=exec",
                                  fmt::format("--unit=yarro-wells-update-{}", store::now_ms())};
    // A transient unit gets the service manager's environment, not this process's, so the variable
    // has to be handed over.
    if (const char* home = std::getenv("YARRO_WELLS_HOME")) argv.push_back(std::string("--setenv=YARRO_WELLS_HOME=") + home);
    argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto pid = platform::launch_detached(argv[0], {argv.begin() + 1, argv.end()}, false)) {
      int raw = 0;
      while (::waitpid(*pid, &raw, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return {};
    }
    log::warn(kTarget, "systemd-run could not start the installer; starting it in a session of its own");
  }
  // Reaped when it ends, unless it has replaced this process first.
  auto pid = platform::launch_detached(args[0], {args.begin() + 1, args.end()}, true);
  // The system's reason alone: the caller says what could not start.
  if (!pid) return std::unexpected(pid.error().cause() ? *pid.error().cause() : pid.error());
  return {};
}

// Works out how the recorded attempt ended from the version now running. After an attempt from
// 1.4.0 to 1.5.0, a running 1.5.0 means updated and 1.4.0 means rolled back; another version
// leaves the status as it was.
void Updater::settle_last_attempt() {
  auto stored = options_.store.get_setting(kAttemptKey);
  if (!stored || !*stored) return;
  // Deleted before it is parsed, so an unreadable record goes as well and a readable one is not
  // reported again.
  forget_attempt(options_.store, "once settled");
  auto attempt = json::from_text<protocol::Attempt>(**stored);
  if (!attempt) return;
  publish(changed(status_mutex_, status_, [&](auto& s) {
    const std::int64_t age = store::now_ms() - attempt->at;
    // 3,600,000 ms is one hour: an older attempt is dropped without a result, though the unchanged
    // status is still published.
    if (age >= 3'600'000) return;
    protocol::UpdateOutcome outcome{.result = "", .from = attempt->from, .to = attempt->to, .at = attempt->at};
    if (s.current == attempt->to) {
      s.status = "up_to_date";
      s.latest = attempt->to;
      outcome.result = "updated";
      s.last = outcome;
    } else if (s.current == attempt->from) {
      s.status = "error";
      s.latest = attempt->to;
      s.message = attempt->to + " did not start; " + attempt->from + " is running again";
      outcome.result = "rolled_back";
      s.last = outcome;
    }
  }));
}

void Updater::spawn_loop(std::weak_ptr<const void> alive) {
  if (!auto_) return;
  auto self = shared_from_this();
  // The lambda captures nothing because its object is gone once spawn_loop returns, while the
  // coroutine runs on; parameters are copied into the coroutine frame and live as long as it does.
  auto loop = [](std::shared_ptr<Updater> self, std::weak_ptr<const void> alive) -> Task<void> {
    co_await sleep_for(self->options_.timings.first_check);
    for (;;) {
      // The owner's state is pinned only while a check runs and let go before the sleep, so this
      // loop cannot keep it alive between checks and ends once it has gone.
      auto state = alive.lock();
      if (!state) co_return;
      auto checking = self->check_now(true, false);
      auto info = co_await std::move(checking);
      state.reset();
      co_await sleep_for(info.status == "waiting" ? self->options_.timings.waiting : self->options_.timings.period);
    }
  };
  tasks_->spawn(loop(std::move(self), std::move(alive)));
}

// Returns with the status and leaves the install to a task. Testing and setting `requested` happen
// under one lock, so of two calls at the same time only one starts a task.
protocol::UpdateInfo Updater::request_install(std::weak_ptr<const void> alive) {
  protocol::UpdateInfo copy;
  {
    std::lock_guard lock(status_mutex_);
    if (status_.status == "installing" || status_.status == "manual" || status_.requested) return status_;
    status_.requested = true;
    status_.message.reset();
    copy = status_;
  }
  publish(copy);
  auto task = [](std::shared_ptr<Updater> self, std::weak_ptr<const void> alive) -> Task<void> {
    const auto started = Clock::now();
    for (;;) {
      auto state = alive.lock();
      if (!state) co_return;
      auto checking = self->check_now(true, true);
      auto info = co_await std::move(checking);
      state.reset();
      // Only "waiting" is retried; an error, no newer version or a launched installer ends the
      // loop. The time limit counts from the start of this task and is looked at after each check.
      if (info.status == "waiting" && Clock::now() - started < self->options_.timings.install_give_up) {
        co_await sleep_for(self->options_.timings.install_retry);
        continue;
      }
      if (info.status == "waiting") {
        auto holder = work_holder(self->options_.store);
        log::warn(kTarget, "update install gave up waiting for idle work",
                  {{"held_by", holder && *holder ? **holder : std::string("unknown")}});
      }
      break;
    }
    if (self->status_snapshot().status != "installing") self->clear_requested();
  };
  tasks_->spawn(task(shared_from_this(), std::move(alive)));
  return status_snapshot();
}

Task<protocol::UpdateInfo> Updater::check_now(bool install, bool wait) {
  auto checked = check(install, wait);
  (void)co_await std::move(checked);
  co_return status_snapshot();
}

Task<Result<protocol::UpdateInfo>> Updater::check_once() {
  auto checked = check(false, true);
  co_return co_await std::move(checked);
}

// The one way into run_update. The outcome is recorded before the lock is freed. If `wait` is
// false and the lock is taken, the current status comes back and no check is made.
Task<Result<protocol::UpdateInfo>> Updater::check(bool install, bool wait) {
  if (holds_admission() || url_.empty()) co_return status_snapshot();
  auto self = shared_from_this();
  if (wait) {
    co_await impl_->check_lock.async_send(boost::system::error_code(), asio::use_awaitable);
  } else if (!impl_->check_lock.try_send(boost::system::error_code())) {
    co_return status_snapshot();
  }
  CheckGuard guard{impl_};
  // Asked again because the run that held the lock may have launched an installer meanwhile; going
  // on would start a second one.
  if (holds_admission()) co_return status_snapshot();
  auto history = load_history(options_.store, store::now_ms());
  if (!history) {
    Error failure = history.error();
    record_result(std::move(history.error()), std::nullopt);
    co_return std::unexpected(std::move(failure));
  }
  auto running = run_update(install, *history);
  auto result = co_await std::move(running);
  // Taken after the run, since observe may have recorded a higher version and restarted the clock.
  auto stale = stale_warning(*history, store::now_ms());
  if (!result) {
    Error failure = result.error();
    record_result(std::move(result.error()), std::move(stale));
    co_return std::unexpected(std::move(failure));
  }
  record_result(std::move(*result), std::move(stale));
  co_return status_snapshot();
}

// The caller records the returned outcome or error in the status. `history` is taken by reference,
// so it must outlive the coroutine; check keeps it in its own frame.
Task<Result<CheckOutcome>> Updater::run_update(bool install, protocol::ReleaseHistory& history) {
  const auto& t = options_.timings;
  if (url_.empty()) co_return fail("no update address configured");
  // The system's CA store is read on each run, so a renewed store needs no restart.
  auto tls = options_.tls;
  if (!tls) {
    auto roots = HttpsTlsConfig::system_roots();
    if (!roots) co_return std::unexpected(std::move(roots.error()));
    tls = std::move(*roots);
  }
  // Options are set one by one: g++ 12 mishandles braced temporaries inside coroutines.
  HttpClientOptions metadata_options;
  metadata_options.tls = tls;
  metadata_options.connect_limit = t.connect_limit;
  metadata_options.read_limit = t.read_limit;
  HttpClient metadata(std::move(metadata_options));
  auto fetch = [&](std::string url, std::size_t limit) -> Task<Result<std::string>> {
    std::string body;
    DownloadOptions read;
    read.on_chunk = [&body](std::string_view chunk) -> Result<void> {
      body.append(chunk);
      return {};
    };
    read.max_bytes = limit;
    read.too_large_text = "release metadata too large";
    read.whole_limit = t.metadata_limit;
    auto got = co_await metadata.download(std::move(url), std::move(read));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return body;
  };
  auto manifest_fetch = fetch(url_, kManifestLimit);
  auto body = co_await std::move(manifest_fetch);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto signature_fetch = fetch(url_ + ".sig", kSignatureLimit);
  auto signature = co_await std::move(signature_fetch);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  if (!text::is_valid_utf8(*signature)) co_return fail("the signature file is not valid UTF-8");

  // The body is passed exactly as received, because changing a signed byte would break the match;
  // only the signature text is trimmed.
  auto manifest = protocol::update::verify_manifest(*body, text::trim(*signature), public_key_);
  if (!manifest) co_return fail("release manifest rejected: " + manifest.error());
  // Comes before the comparison with the running version, so checks that install nothing still
  // move the recorded highest version on.
  if (auto observed = observe(history, options_.store, *manifest, store::now_ms(), options_.current); !observed)
    co_return std::unexpected(std::move(observed.error()));

  const std::optional<protocol::Asset> asset = manifest->this_platform();
  const bool newer = protocol::version::is_newer(manifest->version, options_.current);
  {
    // These fields change without an event of their own; the next one, from mark_downloading or
    // record_result, carries them.
    std::lock_guard lock(status_mutex_);
    status_.size = asset ? std::optional(asset->size) : std::nullopt;
    status_.notes = newer ? note_lines(manifest->notes) : std::vector<std::string>{};
    status_.notes_en = newer ? note_lines(manifest->notes_en) : std::vector<std::string>{};
  }
  const std::string version = manifest->version;
  if (!newer) co_return CheckOutcome{version, "up_to_date", std::nullopt};
  if (!asset) co_return CheckOutcome{version, "up_to_date", "no installer for this platform"};
  auto busy = work_in_progress(options_.store);
  if (!busy) co_return std::unexpected(std::move(busy.error()));
  if (*busy) co_return CheckOutcome{version, "waiting", std::string(kWaitingMessage)};
  if (!install) co_return CheckOutcome{version, "available", std::nullopt};

  log::info(kTarget, "downloading update", {{"from", options_.current}, {"to", version}});
  mark_downloading(version);
  // The size is later the divisor of the progress fraction and the byte limit of the download, so
  // zero and huge values stop here.
  if (asset->size < 1 || asset->size > kMaxInstallerSize)
    co_return fail(fmt::format("implausible installer size {}", asset->size));
  std::error_code ec;
  fs::create_directories(download_dir_, ec);
  if (ec) co_return fail(fmt::format("cannot create {}: {}", download_dir_.string(), ec.message()));
  fs::permissions(download_dir_, fs::perms::owner_all, ec);
  const fs::path path = download_dir_ / installer_file_name(version, asset->url);

  // An installer left by an earlier run, such as one that found new work after its download, is
  // used again if size and digest match. The size goes first, as hashing reads the whole file.
  bool reuse = false;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == asset->size && !ec) {
    auto digest = sha256_file(path);
    reuse = digest && same_digest(*digest, asset->sha256);
  }
  if (reuse) {
    mark_verifying();
  } else {
    const fs::path part = download_dir_ / (path.filename().string() + ".part");
    HttpClientOptions download_options;
    download_options.tls = tls;
    download_options.connect_limit = t.connect_limit;
    download_options.read_limit = t.read_limit;
    download_options.request_limit = {};
    HttpClient download(std::move(download_options));
    Sha256 digest;
    std::uint64_t received = 0;
    float published = 0.0f;
    auto published_at = Clock::now();
    DownloadOptions into;
    into.file = part;
    // Hashes chunks as they arrive, so the finished download need not be read again. For
    // 50,000,000 bytes, progress goes out about every 1,000,000 bytes (0.02), or on the first
    // chunk after half a second when the transfer is slow, so events do not follow each chunk.
    into.on_chunk = [&](std::string_view chunk) -> Result<void> {
          digest.add(chunk);
          received += chunk.size();
          const float fraction = static_cast<float>(received) / static_cast<float>(asset->size);
          if (fraction - published >= 0.02f || Clock::now() - published_at >= std::chrono::milliseconds(500)) {
            set_progress(fraction);
            published = fraction;
            published_at = Clock::now();
          }
          return {};
    };
    into.max_bytes = asset->size;
    into.too_large_text = fmt::format("download larger than {} bytes", asset->size);
    into.whole_limit = t.download_limit;
    auto downloading = download.download(asset->url, std::move(into));
    auto done = co_await std::move(downloading);
    if (!done) co_return std::unexpected(std::move(done.error()));
    mark_verifying();
    auto drop_part = [&] { fs::remove(part, ec); };
    if (received != asset->size) {
      drop_part();
      co_return fail(fmt::format("download size {} != {}", received, asset->size));
    }
    if (!same_digest(digest.hex(), asset->sha256)) {
      drop_part();
      co_return fail("download checksum does not match");
    }
    // The folder holds only the installer being installed.
    for (const auto& entry : fs::directory_iterator(download_dir_, ec))
      if (entry.path() != part) fs::remove_all(entry.path(), ec);
    // Renaming within one folder gives the final name only to a file whose size and digest have
    // matched.
    fs::rename(part, path, ec);
    if (ec) {
      drop_part();
      co_return fail(fmt::format("cannot write {}: {}", path.string(), ec.message()));
    }
  }
  // The owner needs execute permission to run it; group and others get none.
  fs::permissions(path, fs::perms::owner_all, ec);

  auto closing = options_.admission.exclusive();
  std::optional<agents::AdmissionGate::Hold> hold(co_await std::move(closing));
  // Work may have begun during the download, so the store is asked again with the gate held
  // exclusively. On the early returns below, the local hold goes out of scope and gives the gate
  // back.
  auto busy_again = work_in_progress(options_.store);
  if (!busy_again) co_return std::unexpected(std::move(busy_again.error()));
  if (*busy_again) co_return CheckOutcome{version, "waiting", std::string(kWaitingMessage)};
  if (manifest->expires && store::now_ms() >= *manifest->expires) co_return fail("no fresh release information");

  log::info(kTarget, "installing update " + version, {{"version", version}});
  {
    std::lock_guard lock(hold_mutex_);
    // From here the hold outlives this coroutine: holds_admission turns true and later checks
    // return early until the hold is given back.
    admission_hold_ = std::move(hold);
  }
  mark_installing();
  // Written before the launch, because the installer may replace this process at any moment after
  // it. A failed write costs only the report at the next start, so the install goes on.
  auto attempt = json::try_to_text(protocol::Attempt{.from = options_.current, .to = version, .at = store::now_ms()});
  Result<void> recorded = attempt ? options_.store.set_setting(kAttemptKey, *attempt) : std::unexpected(attempt.error());
  if (!recorded) log::warn(kTarget, "cannot record the update attempt: " + recorded.error().full());

  auto launch = [start = options_.start_installer, expires = manifest->expires, path]() -> Task<Result<void>> {
    if (expires && store::now_ms() >= *expires) co_return fail("no fresh release information");
    auto started = start ? start(path) : start_installer(path);
    if (!started) co_return fail("cannot start the installer", std::move(started.error()));
    co_return Result<void>{};
  };
  // Starts as a failure, and an exception rethrown by co_spawn is turned into one too, so that a
  // failed launch reaches the cleanup below; an escaping exception would leave the gate closed.
  Result<void> launched = fail("cannot start the installer");
  try {
    auto running = asio::co_spawn(*options_.blocking, launch(), asio::use_awaitable);
    launched = co_await std::move(running);
  } catch (const std::exception& e) {
    launched = fail("cannot start the installer", Error(e.what()));
  }
  if (!launched) {
    {
      std::lock_guard lock(hold_mutex_);
      admission_hold_.reset();
    }
    forget_attempt(options_.store, "whose installer did not start");
    co_return std::unexpected(std::move(launched.error()));
  }
  mark_restarting();
  tasks_->spawn(verify_after_restart());
  co_return CheckOutcome{version, "installing", std::nullopt};
}

// Getting past the sleep means that this process is still running, so a hold still present marks a
// failed update. Taking the lock waits for the run that spawned this task, should it still be
// recording its outcome; otherwise record_result could write "installing" over the failure.
Task<void> Updater::verify_after_restart() {
  auto self = shared_from_this();
  co_await sleep_for(options_.timings.restart_watch);
  co_await impl_->check_lock.async_send(boost::system::error_code(), asio::use_awaitable);
  CheckGuard guard{impl_};
  std::optional<agents::AdmissionGate::Hold> hold;
  {
    std::lock_guard lock(hold_mutex_);
    hold = std::move(admission_hold_);
    // A moved-from optional still holds a value, so without the reset holds_admission would stay
    // true.
    admission_hold_.reset();
  }
  if (!hold) co_return;
  hold.reset();
  const std::string reason = "the new version did not take over";
  log::warn(kTarget, "update failed; admission reopened", {{"reason", reason}});
  forget_attempt(options_.store, "that did not take over");
  mark_failed(reason);
}

}  // namespace yw::daemon::update
