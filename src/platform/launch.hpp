// launch.hpp: starting a program that outlives the call and is never waited for: the
// service started by the launch action, the browser opener, the update's installer, an app
// the computer tools open. It runs in a session of its own with the caller's environment, its
// standard streams on /dev/null and no other descriptor of ours.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"

namespace yw::platform {

// `program` is run as given, or looked up on PATH when it holds no "/". With `reap`, a thread
// of ours collects its exit status so a long-running caller keeps no zombie.
Result<pid_t> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args, bool reap);

}  // namespace yw::platform
