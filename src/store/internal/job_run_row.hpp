// job_run_row.hpp: the one reader of job_runs rows.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "protocol/job.hpp"
#include "store/internal/sqlite.hpp"

namespace yw::store::internal {

// The five status words, exactly; none for any other text.
std::optional<protocol::RunStatus> parse_run_status(std::string_view text);

// Columns 0 to 9: id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code,
// output, error. A trigger it does not know reads as manual, a status as failed.
Result<protocol::JobRun> decode_job_run_row(const Statement& row);

}  // namespace yw::store::internal
