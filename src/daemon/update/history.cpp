/*
 * Keeps one settings entry with the highest release version recorded so far and the time it was
 * recorded, in milliseconds. The caller loads the entry, passes it to observe with each verified
 * manifest, and then asks stale_warning. The warning's clock restarts when a higher version is
 * recorded.
 */
#include "daemon/update/history.hpp"

#include <limits>

#include "json/record.hpp"
#include "protocol/version.hpp"
#include "store/store.hpp"

namespace yw::daemon::update {

namespace {

constexpr std::int64_t kStaleAfter = 2'592'000'000;  // 30 days
constexpr std::int64_t kDay = 86'400'000;

Result<void> store_history(const store::Store& store, const protocol::ReleaseHistory& history) {
  auto text = json::try_to_text(history);
  if (!text) return std::unexpected(std::move(text.error()));
  return store.set_setting(kHistoryKey, *text);
}

}  // namespace

Result<protocol::ReleaseHistory> load_history(const store::Store& store, std::int64_t now_ms) {
  auto stored = store.get_setting(kHistoryKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    protocol::ReleaseHistory fresh{.highest = std::nullopt, .since = now_ms};
    if (auto saved = store_history(store, fresh); !saved) return std::unexpected(std::move(saved.error()));
    return fresh;
  }
  // Stored text that does not parse is an error and is not replaced by a fresh record, which would
  // forget the highest version.
  return json::from_text<protocol::ReleaseHistory>(**stored);
}

Result<void> observe(protocol::ReleaseHistory& history, const store::Store& store, const protocol::Manifest& manifest,
                     std::int64_t now_ms, std::string_view running) {
  namespace version = protocol::version;
  if (manifest.expires && now_ms >= *manifest.expires) return fail("no fresh release information");
  auto offered = version::parse(manifest.version);
  if (!offered) return fail("invalid release version");
  auto highest = version::parse(history.highest ? *history.highest : "0");
  if (!highest) return fail("invalid release version");
  // With a highest of 1.5.0 and 1.4.0 running, an offer of 1.4.5 is refused here although it is
  // newer than the running version.
  if (*offered < *highest) return fail("release is older than the highest version seen");
  // Meeting the highest version again leaves `since` alone, so the age goes on growing.
  if (*offered == *highest && history.highest) return {};
  auto current = version::parse(running);
  if (current && *offered < *current) return {};
  protocol::ReleaseHistory next{.highest = manifest.version, .since = now_ms};
  if (auto saved = store_history(store, next); !saved) return saved;
  history = std::move(next);
  return {};
}

std::optional<std::string> stale_warning(const protocol::ReleaseHistory& history, std::int64_t now_ms) {
  std::int64_t age = 0;
  // A difference out of range is clamped by the sign of `since`.
  if (__builtin_sub_overflow(now_ms, history.since, &age))
    age = history.since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (age < kStaleAfter) return std::nullopt;
  return "no new release seen for " + std::to_string(age / kDay) + " days";
}

}  // namespace yw::daemon::update
