// version.hpp: the release version of yarro-wells, the one text that the command line,
// server.info, the phone's hello, the updater and the agent programs are told. The build reads
// its project version from the line below: keep its form.
#pragma once

#include <string_view>

namespace yw {

inline constexpr std::string_view kProgramVersion = "1.0.0";

}  // namespace yw
