// spawn_registry.hpp: the children that spawn started and a ChildProcess still owns, so the
// orphan reaper leaves their exit status to their owner. Linux platform files only.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <unordered_set>

namespace yw::platform::internal {

struct SpawnRegistry {
  // Held across posix_spawn and the insertion, so the reaper never sees a child of ours
  // that is not listed yet.
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

SpawnRegistry& spawn_registry();

}  // namespace yw::platform::internal
