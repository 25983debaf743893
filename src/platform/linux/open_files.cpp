#include "platform/open_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace yw::platform {

namespace {

// The soft limit this process started with; infinity until it raises its own.
std::atomic<rlim_t> children_soft{RLIM_INFINITY};

}  // namespace

Result<void> raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("cannot read the open-files limit", Error(std::strerror(errno)));
  if (limit.rlim_cur >= limit.rlim_max) return {};
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail("cannot raise the open-files limit from " + std::to_string(was), Error(std::strerror(errno)));
  children_soft.store(was);
  return {};
}

std::optional<rlimit> child_open_files_limit() {
  const rlim_t soft = children_soft.load();
  if (soft == RLIM_INFINITY) return std::nullopt;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  return limit;
}

}  // namespace yw::platform
