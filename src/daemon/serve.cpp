#include "daemon/serve.hpp"

namespace yw::daemon {

Result<void> run_serve(const std::filesystem::path&, config::Config) {
  return fail("cannot start the service: the service is not built yet");
}

}  // namespace yw::daemon
