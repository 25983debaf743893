// serve.hpp: the body of `serve`: the ordered start-up of every long-lived service, serving
// the panel until Ctrl-C or SIGTERM, and the orderly stop. The entry calls it with logging
// set up.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace yw::daemon {

// Returns only when the service ends: success after the orderly stop, else the first fatal
// error of start-up. Start-up opens the store before it loads "config.toml" (writing the
// default file on a first run).
Result<void> run_serve(const std::filesystem::path& data_dir);

}  // namespace yw::daemon
