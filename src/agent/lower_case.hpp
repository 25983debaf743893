// lower_case.hpp: the one Unicode lower-casing of the service (the core library does not
// link ICU, so it lives here, beside the transcript readers that need it).
#pragma once

#include <string>
#include <string_view>

namespace yw::agent {

// The full Unicode lower-case mapping of UTF-8 text, the same in every locale ("İ" becomes
// "i̇", a final "Σ" becomes "ς"). Bytes that are no UTF-8 pass through as they are; should
// ICU itself fail, the text comes back unchanged.
std::string lower_case(std::string_view text);

}  // namespace yw::agent
