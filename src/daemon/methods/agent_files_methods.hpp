// agent_files_methods.hpp: the agent methods that read files on the blocking pool: an image
// that an agent opened (agents.image), and the earlier Claude Code and Codex sessions offered
// for import (sessions.list, sessions.import).
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_agent_file_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
