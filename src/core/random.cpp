/*
 * Fills the caller's buffer by repeating getrandom until no byte is left, and throws on any
 * failure but an interrupted call.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace yw {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A call may give fewer bytes than asked; the next continues after them.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace yw
