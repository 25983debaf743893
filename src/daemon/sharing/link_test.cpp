// The path a client is shown for a sharing link, from the connection's list of paths.
#include <gtest/gtest.h>

#include "daemon/sharing/manager.hpp"

namespace yw::daemon::sharing {
namespace {

using protocol::LinkPath;

peer::PathInfo ip(std::uint32_t id) { return peer::PathInfo{.id = id, .addr = peer::transports::IpPath{}, .stats = {}}; }
peer::PathInfo relay(std::uint32_t id) {
  return peer::PathInfo{.id = id,
                        .addr = peer::transports::RelayPath{*peer::RelayUrl::parse("https://relay.test"), peer::SecretKey::generate().public_key()},
                        .stats = {}};
}

TEST(SharingLinkPath, TheSelectedPathOrTheOnlyOne) {
  struct Case {
    const char* what;
    std::vector<peer::PathInfo> paths;
    std::optional<std::uint32_t> selected;
    std::optional<LinkPath> shown;
  };
  const Case cases[] = {
      {"no path", {}, std::nullopt, std::nullopt},
      {"only a relay path, none selected", {relay(1)}, std::nullopt, LinkPath::kRelay},
      {"only a direct path, none selected", {ip(1)}, std::nullopt, LinkPath::kDirect},
      {"two paths, none selected", {relay(1), ip(2)}, std::nullopt, std::nullopt},
      {"the direct one of two selected", {relay(1), ip(2)}, 2, LinkPath::kDirect},
      {"the relay one of two selected", {relay(1), ip(2)}, 1, LinkPath::kRelay},
      {"a selected path that is gone, one left", {ip(2)}, 1, LinkPath::kDirect},
      {"a selected path that is gone, two left", {relay(2), ip(3)}, 1, std::nullopt},
      {"a path of another transport", {peer::PathInfo{.id = 1, .addr = peer::transports::CustomPath{}, .stats = {}}}, std::nullopt,
       std::nullopt},
      {"a path of another transport selected beside a direct one",
       {ip(1), peer::PathInfo{.id = 2, .addr = peer::transports::CustomPath{}, .stats = {}}}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer::PathWatcher::Snapshot snapshot{.paths = c.paths, .selected = c.selected};
    EXPECT_EQ(path_kind(snapshot), c.shown);
  }
}

}  // namespace
}  // namespace yw::daemon::sharing
