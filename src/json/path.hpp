// path.hpp: file system paths as record values. Read from a JSON string; writing a path that
// is not valid UTF-8 fails the whole write, so no mangled path is ever stored or sent.
#pragma once

#include <filesystem>

#include "json/record.hpp"

namespace yw::json {

template <>
struct Kind<std::filesystem::path> {
  static bool read(Input& in, std::filesystem::path& out);
  static void write(Output& out, const std::filesystem::path& v);
};

}  // namespace yw::json
