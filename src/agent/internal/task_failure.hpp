// task_failure.hpp: the completion of a detached session task. A task that ends by an
// exception is a bug; it is logged with its message rather than lost.
#pragma once

#include <exception>
#include <string_view>

#include "core/log.hpp"

namespace yw::agent::internal {

inline void log_task_failure(std::string_view target, std::string_view message, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(target, message, {{"error", e.what()}});
  }
}

}  // namespace yw::agent::internal
