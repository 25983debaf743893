#include "platform/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/text.hpp"

namespace yw::platform {

std::optional<std::string> display_name_of(std::string_view gecos, std::string_view login) {
  std::string_view full = text::trim(gecos.substr(0, gecos.find(',')));
  if (!full.empty()) return text::to_valid_utf8(full);
  if (!login.empty()) return text::to_valid_utf8(login);
  return std::nullopt;
}

std::optional<std::string> user_display_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int code = 0;
  while ((code = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20))
    buffer.resize(buffer.size() * 2);
  if (code == 0 && found != nullptr)
    return display_name_of(entry.pw_gecos ? entry.pw_gecos : "", entry.pw_name ? entry.pw_name : "");
  const char* user = std::getenv("USER");
  return display_name_of("", user ? user : "");
}

}  // namespace yw::platform
