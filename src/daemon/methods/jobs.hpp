// jobs.hpp: the handlers of the routine methods (jobs.list, jobs.save, jobs.delete,
// jobs.run_now, jobs.cancel_run, jobs.runs, jobs.preview_schedule). Each takes the method's
// params record and answers the reply value or the error whose text the dispatcher reports
// ("no job ..." as not found).
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

inline constexpr std::uint32_t kDefaultRunsLimit = 50;
inline constexpr std::uint32_t kMaxRunsLimit = 500;
inline constexpr std::size_t kPreviewCount = 5;

// The listings read the store; the others go through the routine service (AppState::jobs).
// Routines that run an ACP agent are listed only for clients that announced "acp".
void add_job_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
