// test_support.hpp: what the sessions' tests and their methods' share: an outgoing queue that
// keeps what a request sent back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/session/dispatch.hpp"

namespace yw::daemon::testing {

// Keeps every frame sent, or refuses them all while `full`.
class RecordingOutgoing final : public session::Outgoing {
 public:
  bool try_send(std::shared_ptr<const std::string> text) override {
    if (full) return false;
    frames.push_back(*text);
    return true;
  }
  std::vector<std::string> frames;
  bool full = false;
};

}  // namespace yw::daemon::testing
