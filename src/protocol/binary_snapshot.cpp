/*
 * Looks up each id's program and records its path, size and write time, leaving out ids for which
 * any step fails.
 */
#include "protocol/binary_snapshot.hpp"

#include <system_error>
#include <utility>

namespace yw::protocol::providers {

std::map<std::string, BinaryStamp> binary_snapshot(std::vector<std::string> ids, const BinaryLookup& binary) {
  std::map<std::string, BinaryStamp> snapshot;
  for (std::string& id : ids) {
    std::optional<std::filesystem::path> path = binary(id);
    if (!path) continue;
    // With `ec`, a program that vanishes after the lookup is skipped instead of raising a
    // filesystem exception.
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(*path, ec);
    if (ec) continue;
    std::filesystem::file_time_type modified = std::filesystem::last_write_time(*path, ec);
    if (ec) continue;
    snapshot.insert_or_assign(std::move(id), BinaryStamp{std::move(*path), size, modified});
  }
  return snapshot;
}

}  // namespace yw::protocol::providers
