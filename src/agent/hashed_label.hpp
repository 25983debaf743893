// hashed_label.hpp: short stable names derived from data, such as request-id prefixes.
#pragma once

#include <string>
#include <string_view>

namespace yw::agent {

// `label`, "-" and the low 32 bits of the 64-bit FNV-1a hash of `data` as eight lower-case
// hexadecimal digits.
std::string hashed_label(std::string_view label, std::string_view data);

}  // namespace yw::agent
