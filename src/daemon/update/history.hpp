// history.hpp: the release history, the service's memory of the highest release version the
// update server has offered (settings key "update_release_history"). A verified manifest
// passes through it before anything is downloaded, so a server cannot lead the service back
// to an older release or hand it a stale manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "protocol/attempt.hpp"
#include "protocol/release_manifest.hpp"

namespace yw::store {
class Store;
}  // namespace yw::store

namespace yw::daemon::update {

inline constexpr std::string_view kHistoryKey = "update_release_history";

// The stored history; a fresh one (no highest, since `now_ms`) is stored when there is none.
Result<protocol::ReleaseHistory> load_history(const store::Store& store, std::int64_t now_ms);
// Refuses a stale manifest or one older than the highest seen; records a higher version that
// is not older than `running`. The history in memory changes only when the store took it.
Result<void> observe(protocol::ReleaseHistory& history, const store::Store& store, const protocol::Manifest& manifest,
                     std::int64_t now_ms, std::string_view running);
// "no new release seen for N days" after 30 days without a higher version.
std::optional<std::string> stale_warning(const protocol::ReleaseHistory& history, std::int64_t now_ms);

}  // namespace yw::daemon::update
