// permissions.hpp: the operating system's privacy grants for screen, input and automation.
// This system asks for none, and every place that is asked about them says so in one text.
#pragma once

#include <string_view>

namespace yw::platform {

inline constexpr std::string_view kNoPermissionsNeeded = "Linux needs no extra permissions for Yarro Wells";

}  // namespace yw::platform
