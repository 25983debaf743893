// exception_text.hpp: what a task that ended by an exception (a bug) says about it, for the
// log line and the record of its end.
#pragma once

#include <exception>
#include <string>

namespace yw {

inline std::string exception_text(std::exception_ptr failure) {
  if (!failure) return "no exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace yw
