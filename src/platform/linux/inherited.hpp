// inherited.hpp: the one rule for what a child of ours inherits: its standard streams and
// nothing else. Sockets and files opened without close-on-exec (Asio opens its sockets so)
// stay ours. Linux platform files only.
#pragma once

#include <spawn.h>

namespace yw::platform::internal {

// For a child started with posix_spawn: everything above the standard streams closes in it.
inline void keep_only_standard_streams(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace yw::platform::internal
