/*
 * Keeps one process-wide logger, created on first use, behind the free functions. An event is
 * tested against the current filter without a lock; one that passes is formatted and written under
 * the mutex, to the rolling file if one is installed, else to standard error. The init functions
 * prepare the filter and the file before they install anything, so a failed init leaves the
 * previous filter and destination in force.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "core/log_filter.hpp"
#include "core/log_format.hpp"
#include "core/rolling_log.hpp"

namespace yw::log {
namespace {

// write may take only part of the bytes, so the loop drops what went out and goes on with the
// rest; a signal (EINTR) just means another try.
void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool stderr_wants_colour() { return ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

// The process-wide logger. Filters are never freed once installed, so `enabled` reads the
// current one without taking the lock.
class Logger final {
 public:
  Logger() : colour_(stderr_wants_colour()) {
    auto choice = choose(kDefaultFilter);
    // A bad YW_LOG cannot trip this check, because choose_filter then falls back to the built-in
    // filter.
    check(choice.has_value(), "the built-in default log filter parses");
    install_filter(std::move(*choice));
  }

  Result<Filter> choose(std::string_view default_filter) {
    const char* env = std::getenv("YW_LOG");
    return choose_filter(env ? std::optional<std::string_view>(env) : std::nullopt, default_filter);
  }

  void install(Filter filter, std::optional<logging::RollingLog> file, bool colour) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    colour_ = colour && !file_;
    install_filter(std::move(filter));
  }

  bool enabled(Level level, std::string_view target) const {
    // Acquire pairs with the release store in install_filter: whoever sees the new pointer also
    // sees the finished filter behind it.
    return filter_.load(std::memory_order_acquire)->enabled(level, target);
  }

  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    // Formatted under the lock because install may change colour_; the time is taken before
    // waiting, so lines can land slightly out of time order.
    const std::string line = format_line(now, level, target, message, fields, colour_);
    // A failed file write loses this line only; the next one tries again.
    if (file_) (void)file_->write_all(line);
    else write_stderr(line);
  }

 private:
  // The caller holds mutex_, except the constructor, which no other thread can reach yet.
  // push_back on a deque leaves existing elements in place, so pointers that readers loaded
  // earlier stay valid.
  void install_filter(Filter filter) {
    filters_.push_back(std::move(filter));
    filter_.store(&filters_.back(), std::memory_order_release);
  }

  std::mutex mutex_;
  std::deque<Filter> filters_;
  std::atomic<const Filter*> filter_{nullptr};
  std::optional<logging::RollingLog> file_;
  bool colour_;  // never for a file
};

// Never destroyed: threads and static destructors may still log during exit.
Logger& logger() {
  static Logger* instance = new Logger();
  return *instance;
}

}  // namespace

Result<void> init_stderr(std::string_view default_filter) {
  Logger& l = logger();
  auto filter = l.choose(default_filter);
  if (!filter) return std::unexpected(std::move(filter.error()));
  l.install(std::move(*filter), std::nullopt, stderr_wants_colour());
  return {};
}

Result<void> init_file(const std::filesystem::path& file, std::uint64_t budget, unsigned keep,
                       std::string_view default_filter) {
  Logger& l = logger();
  auto filter = l.choose(default_filter);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto log = logging::open_daemon_log(file, budget, keep);
  if (!log) return std::unexpected(std::move(log.error()));
  l.install(std::move(*filter), std::move(*log), false);
  return {};
}

void init_discard() {
  // YW_LOG is not consulted here, so the environment cannot turn output back on.
  auto off = Filter::parse("off");
  check(off.has_value(), "the filter that drops everything parses");
  logger().install(std::move(*off), std::nullopt, false);
}

bool enabled(Level level, std::string_view target) { return logger().enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Logger& l = logger();
  if (!l.enabled(level, target)) return;
  l.write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace yw::log
