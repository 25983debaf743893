/*
 * Logs why the process is terminating, then hands over to the handler that was installed before.
 * The description is built inside the terminate handler, where the uncaught exception is still the
 * current one.
 */
#include "daemon/panic.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "core/log.hpp"

namespace yw::daemon {

namespace {

std::terminate_handler previous_handler = nullptr;

std::string demangled(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? name.get() : type->name();
}

std::string describe_current() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  std::string type = demangled(abi::__cxa_current_exception_type());
  try {
    // An exception_ptr gives no access to its object; rethrowing it here lets the catch clauses
    // reach what().
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return "uncaught exception of type " + type + ": " + e.what();
  } catch (...) {
    return "uncaught exception of type " + type;
  }
}

[[noreturn]] void on_terminate() {
  log::error("panic", describe_current());
  if (previous_handler != nullptr) previous_handler();
  std::abort();
}

}  // namespace

void install_panic_handler() {
  std::terminate_handler before = std::set_terminate(on_terminate);
  // On a second install the previous handler is on_terminate itself; storing it would make
  // on_terminate call itself without end.
  if (before != on_terminate) previous_handler = before;
}

}  // namespace yw::daemon
