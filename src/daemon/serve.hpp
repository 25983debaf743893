// serve.hpp: the body of `serve`: the ordered start-up of every long-lived service, serving
// the panel until Ctrl-C, and the orderly stop. The entry calls it with logging set up.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "daemon/config.hpp"

namespace yw::daemon {

// Returns only when the service ends: success after the orderly stop, else the first fatal
// error of start-up or serving.
Result<void> run_serve(const std::filesystem::path& data_dir, config::Config config);

}  // namespace yw::daemon
