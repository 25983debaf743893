// serve.hpp: the body of `serve`: the ordered start-up of every long-lived service, serving
// the panel until Ctrl-C or SIGTERM, and the orderly stop. The entry takes the folder's lock,
// sets up logging, then runs it.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace yw::daemon {

// One service per data folder: the claim is held until the process ends, however it ends (so
// a crash leaves no stale claim), and no child inherits it. Taken before anything else, the
// log included: a second service must not tidy up the store, the helpers or the files of a
// running one, nor write into its log. Fails with "another Yarro Wells is running on the data
// folder " and the folder when one runs.
Result<void> hold_folder_lock(const std::filesystem::path& data_dir);

// Returns only when the service ends: success after the orderly stop, else the first fatal
// error of start-up. The folder's lock must be held. Start-up opens the store before it loads
// "config.toml" (writing the default file on a first run).
Result<void> run_serve(const std::filesystem::path& data_dir);

}  // namespace yw::daemon
