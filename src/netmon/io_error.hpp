// io_error.hpp: a socket failure with its kind and the system's error number, which the
// receive and send paths test to decide between rebinding, skipping and reporting.
#pragma once

#include <string>

namespace yw::netmon {

struct IoError {
  enum class Kind { kBrokenPipe, kNotConnected, kConnectionReset, kWouldBlock, kOther };
  Kind kind = Kind::kOther;
  int code = 0;  // errno; 0 for errors of our own
  std::string message;

  // From errno: EAGAIN would block, ENOTCONN not connected, EPIPE and ESHUTDOWN broken pipe,
  // ECONNRESET and ECONNREFUSED (how this system reports a port-unreachable answer on UDP)
  // connection reset; ENETRESET keeps its own code; the rest is other.
  static IoError from_errno(int code);
  static IoError other(std::string message) { return {Kind::kOther, 0, std::move(message)}; }
  static IoError socket_closed() { return {Kind::kBrokenPipe, 0, "socket closed"}; }

  std::string to_string() const { return message; }
};

}  // namespace yw::netmon
