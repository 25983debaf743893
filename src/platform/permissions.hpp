// permissions.hpp: the operating system's privacy grants for screen, input and automation.
// This system asks for none: the command that would print them and the setup page's actions
// that would ask for them each say so in their own words.
#pragma once

#include <string_view>

namespace yw::platform {

inline constexpr std::string_view kNoPrivacyGrants = "Linux needs no privacy grants for Yarro Wells";
inline constexpr std::string_view kNoPermissionsNeeded = "Linux needs no extra permissions for Yarro Wells";

}  // namespace yw::platform
