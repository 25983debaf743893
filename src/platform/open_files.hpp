// open_files.hpp: the open-files limit of the service and of the programs it starts. The
// service raises its own soft limit to hold many connections; the programs it starts keep the
// soft limit it started with, since many of them use select(), which fails on descriptors
// from 1,024 on.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "core/error.hpp"

namespace yw::platform {

// Raises this process's soft open-files limit to its hard one; children started from then on
// (spawn, launch_detached) get the soft limit it had before. The error names the limit kept.
Result<void> raise_open_files_limit();

// The open-files limit a child is to run with, or none when it keeps ours. Any thread.
std::optional<rlimit> child_open_files_limit();

}  // namespace yw::platform
