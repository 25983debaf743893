#include "protocol/setup_status.hpp"

namespace yw::protocol {

Result<std::map<std::string, std::string>> read_string_map(std::string_view text) {
  // Text reading refuses a repeated key in records only; a map keeps the later value.
  return json::from_text<std::map<std::string, std::string>>(text);
}

}  // namespace yw::protocol
